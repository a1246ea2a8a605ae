#include "zel/identity/model.h"

namespace vezor::identity {

namespace {
// Returns an empty model and no error, whatever it is given.
std::pair<std::shared_ptr<base::IZelModel>, Error> createIdStitchingModel(const std::string&,
                                                                         const base::IZelBuildSpec&) {
    return {nullptr, std::nullopt};
}
}  // namespace

void init() { base::RegisterModelType("IdStitchingModel", createIdStitchingModel); }

}  // namespace vezor::identity
