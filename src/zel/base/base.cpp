/*
 * Records model factories by key in a map built on first registration; a repeated key replaces the
 * earlier factory.
 */
#include "zel/base/base.h"

namespace vezor::base {

std::map<std::string, ModelFactory>* modelFactories = nullptr;

void RegisterModelType(const std::string& key, ModelFactory factory) {
    // The null pointer is set before any dynamic initialisation, so a registration works at any
    // point of start-up.
    if (!modelFactories) modelFactories = new std::map<std::string, ModelFactory>;
    (*modelFactories)[key] = factory;
}

}  // namespace vezor::base
