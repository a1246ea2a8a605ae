// Package zel: the project, resource files and declarations, the model-reference build
// record, and start-up of the model packages.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "zel/base/base.h"
#include "zel/features/model.h"
#include "zel/sources/sources.h"

namespace vezor::zel {

struct ZelProject {
    // The project's models by name; absent in every project made here.
    std::shared_ptr<std::map<std::string, std::shared_ptr<base::IZelModel>>> models;

    // Works on a copy of the project (the receiver is taken by value); does nothing.
    void Compile() const;
};

struct ProjectFileSpec {};

struct ResourceDeclSpec {
    String ResourceType;
    features::FeatureTableBuildSpec FeatureTableBuildSpec;  // embedded, second field
    [[no_unique_address]] sources::ModelSourceBuildSpec ModelSourceBuildSpec;  // embedded, third field
};

struct ResourceFileSpec {
    Slice<ResourceDeclSpec> Resources;
};

// Not to be confused with sources::ModelRefBuildSpec: the name is part of the interface.
struct ModeRefBuildSpec {
    sources::ModelSourceType srcType{};
    String srcName;
    String modelName;
};

// A new project without models. Reads no file and keeps nothing of the path.
ZelProject LoadProject(const std::string& projectFolder);

// Prepares the model packages in the order of their dependencies: base, identity,
// features, zel. Runs once, during the library's start-up.
void init();

}  // namespace vezor::zel

namespace vezor {
template <>
inline constexpr bool holdsSequences<zel::ResourceDeclSpec> = true;
template <>
inline constexpr bool holdsSequences<zel::ResourceFileSpec> = true;
}  // namespace vezor
