// Package features: table-variable, feature-variable and macro declarations, the
// feature-table build record and the entity-features model.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "zel/base/base.h"
#include "zel/identity/model.h"

namespace vezor::features {

struct TableVarDeclaration {
    String TableVar;
    String Description;
    String Filter;
    String Value;
};

struct FeatureVarDeclaration {
    String Feature;
    String Description;
    String Value;
};

struct MacroDeclaration {
    String Macro;
    String Description;
    String Value;
};

struct FeatureIdentifierDeclaration {
    features::TableVarDeclaration TableVarDeclaration;  // embedded, first field
    features::FeatureVarDeclaration FeatureVarDeclaration;  // embedded
    features::MacroDeclaration MacroDeclaration;  // embedded
};

struct FeatureTableBuildSpec {
    identity::IdStitchingBuildSpec IdStitchingBuildSpec;  // embedded, first field
    Slice<FeatureIdentifierDeclaration> Features;
};

// The value types of the entity-features model's maps; no handle reaches them.
struct entityFeaturesTableVar {
    std::string Name;
    std::shared_ptr<base::IZelModel> Model;
    std::string FilterSql;
    std::string ValueSql;
};

struct entityFeature {
    std::string Name;
    std::string Description;
    std::string ValueSql;
};

struct EntityFeaturesModel {
    [[no_unique_address]] base::BaseZelModel BaseZelModel;  // embedded, first field
    Slice<identity::IdStitchingModelInput> Inputs;
    identity::IdStitchingModel IdStitcher;
    std::shared_ptr<std::map<std::string, entityFeaturesTableVar>> TableVars;
    std::shared_ptr<std::map<std::string, entityFeature>> Features;

    // Works on a copy of the model (the receiver is taken by value); does nothing.
    void Compile(base::ZelContext zelContext) const;
};

// Enters the feature-table model factory under "FeatureTableModel" (start-up).
void init();

}  // namespace vezor::features

namespace vezor {
template <>
inline constexpr bool holdsSequences<features::FeatureTableBuildSpec> = true;
template <>
inline constexpr bool holdsSequences<features::EntityFeaturesModel> = true;
// A copy of the model is one version of its nested record, which has a setter.
template <>
struct WholeParts<features::EntityFeaturesModel> {
    static constexpr int n = 1;
    static void of(const features::EntityFeaturesModel& r, WholeCount** out) noexcept {
        out[0] = &WholeWrites<identity::IdStitchingModel>::of(&r.IdStitcher);
    }
};
}  // namespace vezor
