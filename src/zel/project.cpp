#include "zel/project.h"

#include "zel/identity/model.h"

namespace vezor::zel {

void ZelProject::Compile() const {}

ZelProject LoadProject(const std::string&) { return ZelProject{}; }

void init() {
    // base, sources and zel itself have nothing to prepare.
    identity::init();
    features::init();
}

}  // namespace vezor::zel
