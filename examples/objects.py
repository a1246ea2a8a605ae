"""The object API (vezor) beside the flat functions (_vezor): records, views and copies,
sequences, operations, and lifetime. Every handle is released when the objects are gone."""
import _vezor as v

import vezor
from vezor.base import ZelContext, ZelMaterial
from vezor.features import EntityFeaturesModel, FeatureIdentifierDeclaration, FeatureTableBuildSpec
from vezor.identity import IdEdgeSignal, IdStitchingModel, IdStitchingModelInput
from vezor.zel import LoadProject

start = v.NumHandles()

# Records: keyword arguments set fields; text fields are str.
m = ZelMaterial(Name="daily", SeqNo=3)
print(m)  # ZelMaterial(Name='daily', SeqNo=3)
print("Name via the flat getter:", v.base_ZelMaterial_Name_Get(m.handle))

# A record whose first field embeds another is a subclass of that one.
decl = FeatureIdentifierDeclaration(TableVar="orders_total", Filter="amount > 0")
table = FeatureTableBuildSpec()
features = table.Features  # a view of the field inside table
features.append(decl)  # a copy of decl goes in
decl.TableVar = "changed later"  # ... so the element keeps its own text
print("features:", [f.TableVar for f in table.Features])

# Elements of record sequences are views: writing through one changes the sequence.
features[0].Filter = "amount > 10"
print("filter:", table.Features[0].Filter)

# Sequences act like Python sequences; a slice is a copy, subslice a view on the same storage.
nums = vezor.Slice_int64([1, 2, 3])
window = nums.subslice(1, 3)
window[0] = 20
print("nums:", list(nums), "last:", nums[-1], "20 in nums:", 20 in nums)
try:
    vezor.Slice_uint8([1, 2]).append(300)
except OverflowError as e:
    print("OverflowError:", e)

# Nested records: a view on read, a deep copy on write.
model = EntityFeaturesModel()
stitcher = IdStitchingModel()
stitcher.IdEdgeSignals.append(IdEdgeSignal(IdSql1="a.id = b.id"))
model.IdStitcher = stitcher
model.IdStitcher.Inputs.append(IdStitchingModelInput(IdSql="select id from a"))
print("inputs in the model:", len(model.IdStitcher.Inputs), "in the source:", len(stitcher.Inputs))

# Operations under their core names.
project = LoadProject("/path/to/project")
project.Compile()
project.Compile(goRun=True)
model.Compile(ZelContext(), goRun=False)

# Errors are those of the flat functions, or name both classes.
try:
    model.IdStitcher = m
except TypeError as e:
    print("TypeError:", e)

# Both APIs share one registry: a flat handle can be wrapped, and an object's handle used flat.
h = v.Slice_string_CTor()
v.Slice_string_append(h, "from the flat side")
words = vezor.Slice_string.from_handle(h)  # raises its count: released with the object
words.append("from the object")
print("words:", list(words))

# Dropping the objects releases every handle.
del m, decl, table, features, nums, window, model, stitcher, project, words
print("handles:", v.NumHandles() - start, "left")
