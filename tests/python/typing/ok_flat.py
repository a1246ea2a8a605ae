"""A typed program over the flat functions: `mypy --strict` accepts it, and it runs."""
import _vezor

before: int = _vezor.NumHandles()

prices = _vezor.Slice_float64_CTor()
_vezor.Slice_float64_append(handle=prices, value=2.5)
_vezor.Slice_float64_append(prices, 3)  # an int is accepted where a float is
total: float = sum(_vezor.Slice_float64_elem(prices, i) for i in range(_vezor.Slice_float64_len(prices)))
assert total == 5.5

flags = _vezor.Slice_bool_CTor()
_vezor.Slice_bool_append(flags, True)
first: bool = _vezor.Slice_bool_elem(handle=flags, idx=0)

words = _vezor.Slice_string_CTor()
_vezor.Slice_string_append(words, "orders")
_vezor.Slice_string_set(handle=words, idx=0, value="orders_total")
word: str = _vezor.Slice_string_elem(words, 0)
tail: int = _vezor.Slice_string_subslice(words, st=1, ed=1)

material = _vezor.base_ZelMaterial_CTor()
_vezor.base_ZelMaterial_Name_Set(handle=material, val="daily")
_vezor.base_ZelMaterial_SeqNo_Set(material, val=7)
name: str = _vezor.base_ZelMaterial_Name_Get(material)
seq_no: int = _vezor.base_ZelMaterial_SeqNo_Get(handle=material)

project = _vezor.zel_LoadProject(projectFolder="")
_vezor.zel_ZelProject_Compile(_handle=project, goRun=False)

for h in (prices, flags, words, tail, material, project):
    _vezor.IncRef(h)
    _vezor.DecRef(handle=h)
assert _vezor.NumHandles() == before
