"""Uses of vezor's objects with wrong types: `mypy --strict` reports each line marked
`# E: <error code>`, and nothing else."""
import vezor
from vezor.base import ZelMaterial
from vezor.features import FeatureIdentifierDeclaration, MacroDeclaration, TableVarDeclaration

material = ZelMaterial(Name=3)  # E: arg-type
ZelMaterial(Title="daily")  # E: call-arg
material.Name = None  # E: assignment
material.SeqNo = "1"  # E: assignment
material.Model = material  # E: assignment
label: int = material.Name  # E: assignment
material.handle = 5  # E: misc
numbers = vezor.Slice_int64(["1"])  # E: list-item
numbers.append(1.5)  # E: arg-type
numbers[0] = "x"  # E: assignment
word: str = numbers[0]  # E: assignment
part: vezor.Slice_string = numbers[0:1]  # E: assignment
decls = vezor.Slice_features_FeatureIdentifierDeclaration()
decls.append(MacroDeclaration())  # E: arg-type
plain: FeatureIdentifierDeclaration = TableVarDeclaration()  # E: assignment
vezor.zel.LoadProject(projectFolder=1)  # E: arg-type
vezor.zel.LoadProject("").Compile(go=True)  # E: call-arg
ZelMaterial.from_handle("1")  # E: arg-type
vezor.base.IZelModel()  # E: call-arg
vezor.context.Context()  # E: call-arg
vezor.pongo2.Options()  # E: call-arg
material.copy(1)  # E: call-arg
numbers.subslice(0)  # E: call-arg
vezor.features.FeatureTableBuildSpec(Features=[1])  # E: list-item
ZelMaterial.from_dict({"Nmae": "daily"})  # E: typeddict-unknown-key
ZelMaterial.from_dict({"SeqNo": "1"})  # E: typeddict-item
vezor.identity.IdStitchingModel(Inputs=[{"IdSQL": "select 1"}])  # E: list-item
label = material.to_dict()["Nmae"]  # E: typeddict-item
material.to_json(indent=[2])  # E: arg-type
