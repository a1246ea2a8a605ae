#include "zel/project.h"

#include "zel/identity/model.h"

namespace vezor::zel {

void ZelProject::Compile() const {}

ZelProject LoadProject(const std::string&) { return ZelProject{}; }

void init() {
    // Start-up runs this again after a run that a failure or a fork() cut short: the
    // factories are entered into a new registry, not into whatever that run left behind.
    base::modelFactories = nullptr;
    // base, sources and zel itself have nothing to prepare.
    identity::init();
    features::init();
}

}  // namespace vezor::zel
