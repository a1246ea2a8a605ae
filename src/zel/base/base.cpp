#include "zel/base/base.h"

namespace vezor::base {

std::unique_ptr<std::map<std::string, ModelFactory>> modelFactories;

void RegisterModelType(const std::string& key, ModelFactory factory) {
    if (!modelFactories) modelFactories = std::make_unique<std::map<std::string, ModelFactory>>();
    (*modelFactories)[key] = factory;
}

}  // namespace vezor::base
