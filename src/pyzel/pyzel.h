// The library's work behind the exported functions: type descriptors of the core types,
// the lookups that turn handles into references, and one template per family of functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "gopyh/handle.h"
#include "pyzel/kinds.h"
#include "pyzel/table.h"
#include "zel/project.h"

namespace vezor::pyzel {

using gopyh::Fault;
using gopyh::GoHandle;
using gopyh::raise;
using gopyh::Type;
using gopyh::Var;

// ---------------------------------------------------------------------------------------
// Start-up and the exported boundary

// Returns once the library's start-up (trace switch, model factories) has completed; a
// caller that comes earlier blocks until then.
extern std::atomic<bool> startupDone;
void awaitStartupSlow();
inline void awaitStartup() {
    if (!startupDone.load(std::memory_order_acquire)) awaitStartupSlow();
}

// Reports a caller error or a failed model operation: as a Python exception when the
// calling thread holds the interpreter lock, otherwise as one line on standard error
// followed by abort().
void report(Fault fault, const char* message);

// A fresh malloc'd copy of `s`; never null.
char* textOut(const char* s, size_t n);
inline char* textOut(std::string_view s) { return textOut(s.data(), s.size()); }

// Runs the work of one exported function after the start-up wait, inside the registry from
// its first lookup to its end (the values it looks up are used in place). Whatever the
// start-up or the work throws is reported here, once the registry has been left, and the
// function returns a neutral value instead: no exception of any kind leaves an exported
// function.
template <class R, class F>
inline R guarded(F&& work) noexcept {
    try {
        awaitStartup();
        gopyh::Scope inside;
        return work();
    } catch (const gopyh::CallerError& e) {
        report(e.fault, e.message.c_str());
    } catch (const std::bad_alloc&) {
        report(Fault::Memory, "out of memory");
    } catch (const std::exception& e) {
        report(Fault::Runtime, e.what());
    } catch (...) {
        report(Fault::Runtime, "unexpected failure inside the library");
    }
    if constexpr (std::is_same_v<R, char*>) {
        return static_cast<char*>(std::calloc(1, 1));
    } else if constexpr (!std::is_void_v<R>) {
        return R{};
    }
}

// Runs a task on one of a bounded set of worker threads. Nobody waits for it. The caller
// leaves the registry first: a worker may be started.
void background(std::function<void()> task);

// ---------------------------------------------------------------------------------------
// Type descriptors

template <class T>
inline constexpr char typeId = 0;  // its address identifies a type

// Record type names ("zel.ResourceFileSpec"), from the constructor lines of the table.
template <class R>
inline constexpr const char* goName = nullptr;
template <>
inline constexpr const char* goName<pongo2::Options> = "pongo2.Options";

#define VZ_FN0(...)
#define VZ_FN1(...)
#define VZ_FN2(...)
#define VZ_FN3(...)
#define VZ_RECORD(P, T) \
    template <>         \
    inline constexpr const char* goName<P::T> = #P "." #T;
#include "pyzel/functions.def"
#undef VZ_FN0
#undef VZ_FN1
#undef VZ_FN2
#undef VZ_FN3
#undef VZ_RECORD

// The records whose first field is an embedded record.
template <class R>
struct FirstField {
    using type = void;
};
#define VZ_FIRST(P, T, F)                                                           \
    template <>                                                                     \
    struct FirstField<P::T> {                                                       \
        using type = decltype(P::T::F);                                             \
        static void* of(void* r) { return &static_cast<P::T*>(r)->F; }              \
    };
VZ_FIRST(features, FeatureIdentifierDeclaration, TableVarDeclaration)
VZ_FIRST(features, FeatureTableBuildSpec, IdStitchingBuildSpec)
VZ_FIRST(identity, IdStitchingModel, BaseZelModel)
VZ_FIRST(features, EntityFeaturesModel, BaseZelModel)
#undef VZ_FIRST

template <class R>
struct RecordType {
    static const Type type;
};
template <class R>
const Type RecordType<R>::type = [] {
    using F = FirstField<R>;
    if constexpr (std::is_void_v<typename F::type>)
        return Type{goName<R>, Type::Record, !std::is_empty_v<R>, &typeId<R>, nullptr, nullptr,
                    nullptr, nullptr};
    else
        return Type{goName<R>, Type::Record, true, &typeId<R>, &RecordType<typename F::type>::type,
                    &F::of, nullptr, nullptr};
}();

// The values of interface-typed fields, registered by their getters.
template <class I>
void* implements(const void* iface, void* value) {
    return iface == &typeId<I> ? value : nullptr;
}
inline const Type modelType{"base.IZelModel", Type::Interface, false, &typeId<base::IZelModel>,
                            nullptr, nullptr, &implements<base::IZelModel>, nullptr};
inline const Type contextType{"context.Context", Type::Interface, false, &typeId<Context>,
                              nullptr, nullptr, &implements<Context>, nullptr};

template <class I>
const Type& interfaceType() {
    if constexpr (std::is_same_v<I, base::IZelModel>) return modelType;
    else return contextType;
}

// ---------------------------------------------------------------------------------------
// Sequence element families: S is the element as stored, C its type at the boundary, Canon
// the family whose sequences these are (byte and uint8 are one type, rune and int32 too).

template <class S>
struct ElemOf;  // the family of a record element type

template <class S>
inline constexpr bool isText = std::is_same_v<S, vezor::String>;  // text elements and fields

#define VZ_ELEM(E, Store, CType, Twin, Name) \
    struct E_##E {                           \
        using S = Store;                     \
        using C = CType;                     \
        using Canon = E_##Twin;              \
        static constexpr const char* name = Name; \
    };
#define VZ_RECORD_ELEM(E, P, T)                             \
    VZ_ELEM(E, P::T, long long, E, "[]" #P "." #T)          \
    template <>                                             \
    struct ElemOf<P::T> {                                   \
        using type = E_##E;                                 \
    };
VZ_ELEM(bool, bool, char, bool, "[]bool")
VZ_ELEM(byte, uint8_t, char, byte, "[]byte")
VZ_ELEM(float32, float, float, float32, "[]float32")
VZ_ELEM(float64, double, double, float64, "[]float64")
VZ_ELEM(int, int64_t, long long, int, "[]int")
VZ_ELEM(int16, int16_t, short, int16, "[]int16")
VZ_ELEM(int32, int32_t, long, int32, "[]int32")
VZ_ELEM(int64, int64_t, long long, int64, "[]int64")
VZ_ELEM(int8, int8_t, signed char, int8, "[]int8")
VZ_ELEM(rune, int32_t, long, int32, "[]rune")
VZ_ELEM(string, vezor::String, char*, string, "[]string")
VZ_ELEM(uint, uint64_t, unsigned long long, uint, "[]uint")
VZ_ELEM(uint16, uint16_t, unsigned short, uint16, "[]uint16")
VZ_ELEM(uint32, uint32_t, unsigned long, uint32, "[]uint32")
VZ_ELEM(uint64, uint64_t, unsigned long long, uint64, "[]uint64")
VZ_ELEM(uint8, uint8_t, unsigned char, byte, "[]uint8")
VZ_RECORD_ELEM(zel_ResourceDeclSpec, zel, ResourceDeclSpec)
VZ_RECORD_ELEM(base_ZelModel, base, ZelModel)
VZ_RECORD_ELEM(features_FeatureIdentifierDeclaration, features, FeatureIdentifierDeclaration)
VZ_RECORD_ELEM(identity_IdEdgeSignal, identity, IdEdgeSignal)
VZ_RECORD_ELEM(identity_IdStitchingModelInput, identity, IdStitchingModelInput)
#undef VZ_RECORD_ELEM
#undef VZ_ELEM

template <class S>
int renderSlice(const void* value, char* buf, size_t size) {
    auto* s = static_cast<const Slice<S>*>(value);
    auto w = s->window();
    return snprintf(buf, size, "&[len=%lld cap=%lld]", static_cast<long long>(w.len),
                    static_cast<long long>(w.cap));
}

template <class E>
struct SeqType {
    static const Type type;
};
template <class E>
const Type SeqType<E>::type{E::name, Type::Sequence, true, &typeId<typename E::Canon>, nullptr,
                            nullptr, nullptr, &renderSlice<typename E::S>};

// ---------------------------------------------------------------------------------------
// Lookups and registration

[[noreturn]] void wrongType(GoHandle h, const Type* found, const Type& want);
[[noreturn]] void missing(GoHandle h, const Type& want);  // nil or unknown handle

template <class R>
GoHandle registerRecord(std::shared_ptr<R> r, const char* name = RecordType<R>::type.name) {
    return gopyh::Register(name, Var{std::move(r), &RecordType<R>::type});
}

template <class E>
GoHandle registerSeq(std::shared_ptr<Slice<typename E::S>> s) {
    return gopyh::Register(E::name, Var{std::move(s), &SeqType<E>::type});
}

// A registered value (or a part of one) in place: valid while the calling thread stays
// inside the registry, that is until its exported function returns. What is handed out
// beyond that takes a reference of its own (`share`).
template <class T>
struct Held {
    T* ptr = nullptr;
    const std::shared_ptr<void>* owner = nullptr;

    explicit operator bool() const { return ptr != nullptr; }
    T& operator*() const { return *ptr; }
    T* operator->() const { return ptr; }
    template <class M>
    std::shared_ptr<M> share(M* part) const {
        return std::shared_ptr<M>(*owner, part);
    }
};

// The record of type R that `v` holds (itself or its first embedded record).
template <class R>
Held<R> asRecord(GoHandle h, const gopyh::Ref& v) {
    const Type& want = RecordType<R>::type;
    if (v.type->kind != Type::Record) wrongType(h, v.type, want);
    gopyh::Ref r = gopyh::Embed(v, want);
    if (!r) wrongType(h, v.type, want);
    return {static_cast<R*>(r.ptr), r.owner};
}

// The record of type R that `h` names (or holds as its first embedded record); empty for a
// nil or unknown handle.
template <class R>
Held<R> recordPtr(GoHandle h) {
    gopyh::Ref v = gopyh::Lookup(h);
    return v ? asRecord<R>(h, v) : Held<R>{};
}

template <class R>
Held<R> recordNeed(GoHandle h) {
    Held<R> r = recordPtr<R>(h);
    if (!r) missing(h, RecordType<R>::type);
    return r;
}

// The registered value of `h` seen as the interface I, a reference of its own; empty for a
// nil or unknown handle.
template <class I>
std::shared_ptr<I> interfacePtr(GoHandle h) {
    gopyh::Ref v = gopyh::Lookup(h);
    if (!v) return nullptr;
    void* p = v.type->as ? v.type->as(&typeId<I>, v.ptr) : nullptr;
    if (!p) wrongType(h, v.type, interfaceType<I>());
    return std::static_pointer_cast<I>(v.share(p));
}

// The sequence variable that `h` designates; empty for a nil or unknown handle.
template <class E>
Held<Slice<typename E::S>> seqPtr(GoHandle h) {
    gopyh::Ref v = gopyh::Lookup(h);
    if (!v) return {};
    if (v.type->id != SeqType<E>::type.id) wrongType(h, v.type, SeqType<E>::type);
    return {static_cast<Slice<typename E::S>*>(v.ptr), v.owner};
}

// Texts handed in are copied; texts of 2^30 bytes or more are refused, so that every text
// stored can be handed out again.
constexpr size_t kMaxText = size_t{1} << 30;
vezor::String textIn(const char* s);
std::string_view textView(const char* s);  // the same checks, nothing copied

[[noreturn]] void indexError(GoHandle h, const Type& t, long long idx, int64_t len);

// ---------------------------------------------------------------------------------------
// Families

void goPyInit();

template <class R>
long long recordCtor() {
    if constexpr (std::is_empty_v<R>) return registerRecord(atEmptyLocation<R>());
    else return registerRecord(std::make_shared<R>());
}

template <class E>
struct SeqOps {
    using S = typename E::S;
    using C = typename E::C;
    static constexpr bool isRecord = std::is_class_v<S> && !isText<S>;
    static const Type& type() { return SeqType<E>::type; }

    // A value handed in, converted to the element as stored.
    static S in(C v) {
        if constexpr (std::is_same_v<S, bool>) return v != 0;
        else if constexpr (isText<S>) return textIn(v);
        else if constexpr (isRecord) return *recordNeed<S>(v);
        else return static_cast<S>(v);  // the low bits of wider values
    }

    static long long CTor() { return registerSeq<E>(std::make_shared<Slice<S>>(Slice<S>::empty())); }

    static long long len(long long h) {
        auto s = seqPtr<E>(h);
        return s ? s->length() : 0;
    }

    // The element is read from one window, so that it lies within the length read with it.
    static C elem(long long h, long long idx) {
        auto s = seqPtr<E>(h);
        typename Slice<S>::Window w = s ? s->window() : typename Slice<S>::Window{};
        if (static_cast<uint64_t>(idx) >= static_cast<uint64_t>(w.len)) indexError(h, type(), idx, w.len);
        S& e = w[idx];
        if constexpr (isRecord) return registerRecord(std::shared_ptr<S>(w.owner(), &e));
        else if constexpr (isText<S>) return textOut(e.view());
        else return static_cast<C>(cells::load(e));
    }

    static long long subslice(long long h, long long st, long long ed) {
        auto s = seqPtr<E>(h);
        typename Slice<S>::Window w = s ? s->window() : typename Slice<S>::Window{};
        if (static_cast<uint64_t>(ed) > static_cast<uint64_t>(w.cap) ||
            static_cast<uint64_t>(st) > static_cast<uint64_t>(ed))
            raise(Fault::Index, "slice bounds [%lld:%lld] out of range for handle %lld, a %s of capacity %lld",
                  st, ed, h, E::name, static_cast<long long>(w.cap));
        return registerSeq<E>(std::make_shared<Slice<S>>(Slice<S>::sub(w, st, ed)));
    }

    // A record given is looked up first and copied once the sequence's writers are held off,
    // so that a record inside the sequence's own storage is copied as it is then.
    static void set(long long h, long long idx, C value) {
        auto s = seqPtr<E>(h);
        auto outOfRange = [&](int64_t n) { indexError(h, type(), idx, n); };
        if constexpr (isRecord) {
            auto src = recordNeed<S>(value);
            if (!s) indexError(h, type(), idx, 0);
            s->putCopy(idx, *src, outOfRange);
        } else {
            S v = in(value);
            if (!s) indexError(h, type(), idx, 0);
            s->put(idx, std::move(v), outOfRange);
        }
    }

    static void append(long long h, C value) {
        auto s = seqPtr<E>(h);
        if constexpr (isRecord) {
            auto src = recordNeed<S>(value);
            if (!s) missing(h, type());
            s->appendCopy(*src);
        } else {
            S v = in(value);
            if (!s) missing(h, type());
            s->append(std::move(v));
        }
    }
};

template <class M>
struct MemberOf;
template <class R, class M>
struct MemberOf<M R::*> {
    using record = R;
    using type = M;
};

template <auto F>
char* textGet(long long h) {
    auto r = recordNeed<typename MemberOf<decltype(F)>::record>(h);
    return textOut(((*r).*F).view());
}

// A setter's checks come in this order: the record lookup (a handle of another type fails
// there), then `val` (looked up, or copied in), and only the write needs the record, so a nil
// or unknown record handle fails after a bad `val` has been reported.
template <class R>
R& writeTarget(GoHandle h, const Held<R>& r) {
    if (!r) missing(h, RecordType<R>::type);
    return *r;
}

template <auto F>
void textSet(long long h, const char* val) {
    using R = typename MemberOf<decltype(F)>::record;
    auto r = recordPtr<R>(h);
    std::string_view text = textView(val);
    writeTarget(h, r).*F = text;
}

template <class T>
struct IsSlice : std::false_type {};
template <class T>
struct IsSlice<Slice<T>> : std::true_type {
    using family = typename ElemOf<T>::type;
};
template <class T>
struct IsRef : std::false_type {};
template <class T>
struct IsRef<Shared<T>> : std::true_type {
    using type = T;
};
template <class M>
inline constexpr bool isNumber = std::is_same_v<M, Number<int64_t>>;

// Fields that cross as 64-bit values. A sequence or nested record is handed out in place
// (the handle keeps the record alive); a reference is handed out as the value itself.
template <auto F>
long long fieldGet(long long h) {
    using R = typename MemberOf<decltype(F)>::record;
    using M = typename MemberOf<decltype(F)>::type;
    auto r = recordNeed<R>(h);
    M& field = (*r).*F;
    if constexpr (isNumber<M>) {
        return static_cast<int64_t>(field);
    } else if constexpr (IsSlice<M>::value) {
        return registerSeq<typename IsSlice<M>::family>(r.share(&field));
    } else if constexpr (IsRef<M>::value) {
        using T = typename IsRef<M>::type;
        if constexpr (std::is_same_v<T, pongo2::Options>) return registerRecord(field.load(), "*pongo2.Options");
        else return gopyh::Register(interfaceType<T>().name, Var{field.load(), &interfaceType<T>()});
    } else {
        return registerRecord(r.share(&field));
    }
}

// A sequence field takes over the given sequence's storage; a nested record is copied; a
// reference is shared. A nil or unknown `val` empties a sequence or reference field. The
// checks come in the order of textSet's. A field's source is read once the writers of the
// field are held off (a sequence under the lock of the storage it replaces, a nested record
// under the record's own lock), so that a source that is the field itself, or shares its
// storage, loses no write made meanwhile; a field set to itself stays as it is.
template <auto F>
void fieldSet(long long h, long long val) {
    using R = typename MemberOf<decltype(F)>::record;
    using M = typename MemberOf<decltype(F)>::type;
    auto r = recordPtr<R>(h);
    if constexpr (IsSlice<M>::value) {
        auto src = seqPtr<typename IsSlice<M>::family>(val);
        M& target = writeTarget(h, r).*F;
        if (src) target.assign(*src);
        else target.assign(M{});
        return;
    } else if constexpr (isWholeRecord<M>) {
        auto src = recordNeed<M>(val);
        M& target = writeTarget(h, r).*F;
        Locked<holdsSequences<M> ? 0 : 1> writing(&target);
        if (src.ptr == &target) return;
        M value = copyWhole(*src, writing.alone());
        WholeWrite<M> whole(target, writing.alone());
        target = std::move(value);
        return;
    }
    M value = [&]() -> M {
        if constexpr (isNumber<M>) {
            return static_cast<int64_t>(val);
        } else if constexpr (IsRef<M>::value) {
            using T = typename IsRef<M>::type;
            if constexpr (std::is_same_v<T, pongo2::Options>) {
                auto options = recordPtr<T>(val);
                return options ? options.share(options.ptr) : nullptr;
            } else {
                return interfacePtr<T>(val);
            }
        } else {
            return *recordNeed<M>(val);  // a record without fields
        }
    }();
    writeTarget(h, r).*F = std::move(value);
}

// The core operations.
long long loadProject(const char* projectFolder);
void projectCompile(long long handle, char goRun);
void entityFeaturesCompile(long long handle, long long zelContext, char goRun);
char* modelCompile(long long handle, long long zelContext);
long long modelGetInputs(long long handle);
char* modelGetSql(long long handle);
long long modelRun(long long handle, long long zelContext, long long seqNo);

}  // namespace vezor::pyzel
