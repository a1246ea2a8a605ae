// Package base: the model interface, the factory type and registry, the empty model
// records, the material and the SQL template.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zel/base/slice.h"

namespace vezor {

// An error value: empty on success, otherwise its message (which may be empty).
using Error = std::optional<std::string>;

// The standard cancellation context that a materialisation carries. Nothing in this
// library implements it; it is here so that a material can hold one.
struct Context {
    virtual ~Context() = default;
    virtual std::pair<std::chrono::system_clock::time_point, bool> Deadline() const = 0;
    virtual std::shared_future<void> Done() const = 0;
    virtual Error Err() const = 0;
    virtual std::any Value(const std::any& key) const = 0;
};

// The text-template library lends the layout of its template record and its options.
namespace pongo2 {
struct Options {
    bool TrimBlocks = false;
    bool LStripBlocks = false;
};
}  // namespace pongo2

}  // namespace vezor

namespace vezor::base {

// Records without fields. They take no room: their values may all share one address, and a
// field of such a type takes no space in its record (it is declared [[no_unique_address]]).
struct BaseZelModel {};
struct ZelBuildSpec {};
struct ZelContext {};
struct ZelModel {};
struct ZelModelRef {};

class IZelModel;

struct ZelMaterial {
    Shared<IZelModel> Model;
    String Name;
    Shared<Context> IZelContext;
    Number<int64_t> SeqNo;
};

// The model interface, in slot order.
class IZelModel {
public:
    virtual ~IZelModel() = default;
    virtual Error Compile(ZelContext zelContext) = 0;
    virtual std::pair<Slice<ZelModel>, Error> GetInputs() = 0;
    virtual std::pair<std::string, Error> GetSql() = 0;
    virtual std::pair<ZelMaterial, Error> Run(ZelContext zelContext, int64_t seqNo) = 0;
};

// A model's build settings (IZelBuildSpec): any value conforms.
using IZelBuildSpec = std::any;

using ModelFactory = std::pair<std::shared_ptr<IZelModel>, Error> (*)(const std::string&,
                                                                      const IZelBuildSpec&);

// The model factories by key; absent until the first RegisterModelType. Filled during
// start-up only, so it needs no lock. Never freed: start-up may still be filling it when a
// process that has just loaded the library exits.
extern std::map<std::string, ModelFactory>* modelFactories;

void RegisterModelType(const std::string& key, ModelFactory factory);

// The template record's layout. Only `Options` is reached from outside; the rest belongs to
// the template library and nothing here reads or writes it.
struct SqlTemplate {
    std::shared_ptr<void> set;
    bool isTplString = false;
    std::string name;
    std::string tpl;
    int64_t size = 0;
    Slice<std::shared_ptr<void>> tokens;
    std::shared_ptr<void> parser;
    int64_t level = 0;
    std::shared_ptr<void> parent;
    std::shared_ptr<void> child;
    std::shared_ptr<std::map<std::string, std::shared_ptr<void>>> blocks;
    std::shared_ptr<std::map<std::string, std::shared_ptr<void>>> exportedMacros;
    std::shared_ptr<void> root;
    Shared<pongo2::Options> Options;
};

}  // namespace vezor::base

namespace vezor {
template <>
inline constexpr bool holdsSequences<base::SqlTemplate> = true;
}  // namespace vezor
