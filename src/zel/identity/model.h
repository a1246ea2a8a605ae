// Package identity: identity-stitching build record, model, input and edge signal.
#pragma once

#include <string>

#include "zel/base/base.h"
#include "zel/sources/sources.h"

namespace vezor::identity {

struct IdStitchingBuildSpec {
    // The element records of the two sequences; no handle reaches them.
    struct Input {
        [[no_unique_address]] sources::ModelSourceBuildSpec ModelRef;
        String IdSql;
    };
    struct EdgeSignal {
        [[no_unique_address]] sources::ModelRefBuildSpec ModelRef;
        String IdSql1;
        String IdSql2;
    };
    Slice<Input> Inputs;
    Slice<EdgeSignal> IdEdgeSignals;
};

struct IdStitchingModelInput {
    Shared<base::IZelModel> Model;
    String IdSql;
};

struct IdEdgeSignal {
    [[no_unique_address]] base::ZelModelRef ModelRef;
    String IdSql1;
    String IdSql2;
};

struct IdStitchingModel {
    [[no_unique_address]] base::BaseZelModel BaseZelModel;  // embedded, first field
    Slice<IdStitchingModelInput> Inputs;
    Slice<IdEdgeSignal> IdEdgeSignals;
};

// Enters the identity-stitching model factory in the factory registry (start-up).
void init();

}  // namespace vezor::identity

namespace vezor {
template <>
inline constexpr bool holdsSequences<identity::IdStitchingBuildSpec> = true;
template <>
inline constexpr bool holdsSequences<identity::IdStitchingModel> = true;
}  // namespace vezor
