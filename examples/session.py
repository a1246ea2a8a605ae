"""A short session with _vezor: records, sequences, fields and a compile."""
import _vezor as v

# A feature table with two feature declarations.
table_spec = v.features_FeatureTableBuildSpec_CTor()
features = v.features_FeatureTableBuildSpec_Features_Get(table_spec)  # the field, in place
decls = []
for name in ("orders_total", "first_seen"):
    decl = v.features_FeatureIdentifierDeclaration_CTor()
    v.features_TableVarDeclaration_TableVar_Set(decl, name)  # its first embedded record
    v.Slice_features_FeatureIdentifierDeclaration_append(features, decl)  # appends a copy
    decls.append(decl)
print("features:", v.Slice_features_FeatureIdentifierDeclaration_len(features))
first = v.Slice_features_FeatureIdentifierDeclaration_elem(features, 0)
print("first feature:", v.features_TableVarDeclaration_TableVar_Get(first))

# Typed sequences share storage like Go slices.
nums = v.Slice_int64_CTor()
for x in (1, 2, 3):
    v.Slice_int64_append(nums, x)
window = v.Slice_int64_subslice(nums, 1, 3)
v.Slice_int64_set(window, 0, 20)
print("nums:", [v.Slice_int64_elem(nums, i) for i in range(v.Slice_int64_len(nums))])

# A project, compiled on this thread and in the background.
project = v.zel_LoadProject("/path/to/project")
v.zel_ZelProject_Compile(project, False)
v.zel_ZelProject_Compile(project, True)

# Caller errors are Python exceptions.
try:
    v.features_MacroDeclaration_Macro_Get(table_spec)
except TypeError as e:
    print("TypeError:", e)

# Every handle above stays registered until its count has been raised and lowered to zero
# again: release each one when done with it.
before = v.NumHandles()
for h in (first, features, table_spec, window, nums, project, *decls):
    v.IncRef(h)
    v.DecRef(h)
print("handles:", before, "->", v.NumHandles())
