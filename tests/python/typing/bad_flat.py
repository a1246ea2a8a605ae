"""Calls of the flat functions with wrong types: `mypy --strict` reports each line marked
`# E: <error code>`, and nothing else."""
import _vezor

h = _vezor.Slice_int64_CTor()
_vezor.Slice_int64_append(h, "3")  # E: arg-type
_vezor.Slice_string_append(h, 3)  # E: arg-type
_vezor.Slice_float32_set(h, 0.5, 1.5)  # E: arg-type
_vezor.base_ZelMaterial_Name_Set(h, None)  # E: arg-type
_vezor.zel_LoadProject(projectFolder=b"models")  # E: arg-type
count: str = _vezor.Slice_int64_len(h)  # E: assignment
name: int = _vezor.base_ZelMaterial_Name_Get(h)  # E: assignment
flag: str = _vezor.Slice_bool_elem(h, 0)  # E: assignment
ratio: int = _vezor.Slice_float64_elem(h, 0)  # E: assignment
_vezor.Slice_int64_elem(handle=h, index=0)  # E: call-arg
_vezor.NumHandles(h)  # E: call-arg
_vezor.zel_ZelProject_Compile(h)  # E: call-arg
released = _vezor.DecRef(h)  # E: func-returns-value
_vezor.Slice_int64_Len(h)  # E: attr-defined
