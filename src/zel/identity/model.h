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
        std::string IdSql;
    };
    struct EdgeSignal {
        [[no_unique_address]] sources::ModelRefBuildSpec ModelRef;
        std::string IdSql1;
        std::string IdSql2;
    };
    Slice<Input> Inputs;
    Slice<EdgeSignal> IdEdgeSignals;
};

struct IdStitchingModelInput {
    std::shared_ptr<base::IZelModel> Model;
    std::string IdSql;
};

struct IdEdgeSignal {
    [[no_unique_address]] base::ZelModelRef ModelRef;
    std::string IdSql1;
    std::string IdSql2;
};

struct IdStitchingModel {
    [[no_unique_address]] base::BaseZelModel BaseZelModel;  // embedded, first field
    Slice<IdStitchingModelInput> Inputs;
    Slice<IdEdgeSignal> IdEdgeSignals;
};

// Enters the identity-stitching model factory in the factory registry (start-up).
void init();

}  // namespace vezor::identity
