"""A typed program over the objects of vezor: `mypy --strict` accepts it, and it runs."""
from typing import List, Mapping, Optional, Sequence

import _vezor
import vezor
from vezor.base import IZelModel, ZelContext, ZelMaterial
from vezor.features import EntityFeaturesModel, FeatureIdentifierDeclaration, TableVarDeclaration
from vezor.identity import IdEdgeSignal

before: int = _vezor.NumHandles()


def names(decls: vezor.Slice_features_FeatureIdentifierDeclaration) -> List[str]:
    return [d.TableVar for d in decls]


material = ZelMaterial(Name="daily", SeqNo=3)
material.Name = material.Name + "_v2"
material.SeqNo += 1
model: Optional[IZelModel] = material.Model
material.Model = None
flat_name: str = _vezor.base_ZelMaterial_Name_Get(material.handle)

decl = FeatureIdentifierDeclaration(TableVar="orders_total", Filter="amount > 0")
table_var: TableVarDeclaration = decl  # a subclass of the record its first field embeds
again: FeatureIdentifierDeclaration = FeatureIdentifierDeclaration.from_handle(decl.handle)
decls = vezor.Slice_features_FeatureIdentifierDeclaration([decl])
decls.append(FeatureIdentifierDeclaration(TableVar="visits"))
first: FeatureIdentifierDeclaration = decls[0]  # in place
first.Description = "total of the orders"
assert names(decls) == ["orders_total", "visits"]

numbers = vezor.Slice_int64(range(5))
numbers[-1] = 40
numbers.extend([5, 6])
head: vezor.Slice_int64 = numbers[0:2]  # a copy
window: vezor.Slice_int64 = numbers.subslice(0, 2)  # a view
backwards: list[int] = list(reversed(numbers))
where: int = numbers.index(40) + numbers.count(5)
count: int = len(numbers) + sum(numbers) + head[1]
found: bool = 40 in numbers and numbers == list(numbers)
same = vezor.Slice_int64.from_handle(numbers.handle)
octets: vezor.Slice_byte = vezor.Slice_uint8(b"ab")
words = vezor.Slice_string(["a", "b"])
ratios = vezor.Slice_float32([0.5, 2])

signal = IdEdgeSignal(IdSql1="select 1")
signal.IdSql2 = signal.IdSql1
plain: Mapping[str, object] = signal.to_dict()
twin: IdEdgeSignal = IdEdgeSignal.from_dict(signal.to_dict()).copy(IdSql2="b")
assert twin != signal and twin.copy(IdSql2=signal.IdSql2) == signal
listed: list[object] = numbers.to_dict()
built = vezor.features.FeatureTableBuildSpec(Features=[{"TableVar": "a"}, FeatureIdentifierDeclaration(TableVar="b")])
built.Features = [{"TableVar": "c"}]
built.Features.append({"TableVar": "d"})
built.Features[0] = {"Value": "e"}
entity = EntityFeaturesModel(IdStitcher={"Inputs": [{"IdSql": "select 1"}]})
entity.IdStitcher = {"IdEdgeSignals": [{"IdSql1": "a"}]}
text: str = entity.to_json(2, exclude_defaults=True)
again_entity: EntityFeaturesModel = EntityFeaturesModel.from_json(text.encode())
sparse: str = signal.to_dict(exclude_defaults=True).get("IdSql1", "")
schema: Mapping[str, object] = IdEdgeSignal.json_schema()
field_names: List[str] = [f.name for f in vezor.fields(IdEdgeSignal)]


def total(xs: Sequence[int]) -> int:
    return sum(xs)


assert total(vezor.Slice_int64([1, 2])) == 3

class Daily(ZelMaterial):
    """A subclass with a method and an __init__ of its own."""

    def __init__(self, name: str) -> None:
        super().__init__(Name=name, SeqNo=1)

    def label(self) -> str:
        return f"{self.Name}#{self.SeqNo}"


class Ints(vezor.Slice_int64):
    def total(self) -> int:
        return sum(self)


daily = Daily("orders")
later: Daily = daily.copy(SeqNo=2)  # the subclass's class is kept
loaded: Daily = Daily.from_dict({"Name": "x"})
assert later.label() == "orders#2" and loaded.label() == "x#0"
assert Ints([1, 2]).total() == 3

project = vezor.zel.LoadProject("")
project.Compile(goRun=False)
EntityFeaturesModel().Compile(ZelContext())

del material, model, decl, table_var, again, decls, first, numbers, head, same, octets, words, ratios
del signal, project, window, twin, built, entity, daily, later, loaded, again_entity
assert _vezor.NumHandles() == before
