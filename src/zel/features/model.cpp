#include "zel/features/model.h"

namespace vezor::features {

namespace {
// Returns an empty model and no error, whatever it is given.
std::pair<std::shared_ptr<base::IZelModel>, Error> createFeatureTableModel(const std::string&,
                                                                          const base::IZelBuildSpec&) {
    return {nullptr, std::nullopt};
}
}  // namespace

void EntityFeaturesModel::Compile(base::ZelContext) const {}

void init() { base::RegisterModelType("FeatureTableModel", createFeatureTableModel); }

}  // namespace vezor::features
