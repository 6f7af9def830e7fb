// The binding toolkit: the one place where C++ values meet CPython.
//
// Classes are heap types built from PyType_Spec; instances are `Box<T>`
// holding a C++ value. Methods, static methods, constructors and properties
// are template trampolines over plain functions, so every method is a real
// method descriptor whose docstring carries its text signature, and
// `__text_signature__` and `inspect.signature` both work. Method names and
// parameter names are read from that text signature, so the docstring is the
// one place they are written. A method may be a plain function taking the
// value first or a member function; a property may be a field or a pair of
// getter and setter. Argument conversions are strict (see Conv<T> below).
//
// Inside the binding layer a Python error travels as the C++ exception
// `PyErrorSet` (the Python error indicator is already set); the trampolines
// turn it back into a NULL return. No core API ever sees it.
#pragma once

#include <cxxabi.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/seeded_hash.hpp"
#include "py/pch.hpp"

namespace qelt::py {

// ---------------------------------------------------------------- references

class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------- errors

// Thrown inside the binding layer when the Python error indicator is set.
struct PyErrorSet {};

[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void raise_runtime(const std::string& message) { raise(PyExc_RuntimeError, message); }
// RuntimeError whose text is `prefix` + the error's display text.
[[noreturn]] void raise_error(const QELTError& error, std::string_view prefix = {});
// Throws PyErrorSet when `p` is NULL (a failed C API call); returns it otherwise.
inline PyObject* check(PyObject* p) {
    if (!p) throw PyErrorSet{};
    return p;
}
inline void check(int rc) {
    if (rc < 0) throw PyErrorSet{};
}

// The value of a result, or RuntimeError(prefix + display text).
template <class T>
T unwrap(QELTResult<T>&& r, std::string_view prefix = {}) {
    if (!r.ok()) raise_error(r.error(), prefix);
    return std::move(r).value();
}
inline void unwrap(QELTStatus&& r, std::string_view prefix = {}) {
    if (!r.ok()) raise_error(r.error(), prefix);
}

// Runs `body` through the per-call runtime; a runtime that cannot be built
// raises RuntimeError "Failed to create runtime: " + reason. The value is
// returned by value: the outcome that held it ends with the call.
template <class F>
auto block_on(F&& body) {
    auto outcome = block_on_new_runtime(std::forward<F>(body));
    if (!outcome.ok()) raise_runtime("Failed to create runtime: " + outcome.failure());
    if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) return std::move(outcome.value());
}

// ---------------------------------------------------------------- waiting without the interpreter lock
//
// `without_gil(body)` is the one way to release the interpreter lock, around a
// wait on the network or a documented delay. The rule:
//   - arguments are converted to C++ values before, results to Python objects
//     after: the body touches no Python object at all (no Ref, no Conv, no
//     raise, no block_on; call block_on_new_runtime and unwrap after);
//   - whatever the body uses guards itself (a mutex per connection or map),
//     since other Python threads run meanwhile;
//   - a wait without a documented limit takes an `Interrupt&` and hands it
//     control at least every kSignalCheckInterval (`until`, `sleep_for` or
//     `check`), so Python's signal handlers run and Ctrl+C raises
//     KeyboardInterrupt. When a handler raised, the body returns as soon as it
//     can (its result is dropped) and `without_gil` throws PyErrorSet.
// A C++ exception from the body passes through with the lock taken back.

inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

class Interrupt {
public:
    explicit Interrupt(PyThreadState** saved) : saved_(saved) {}
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    // Takes the lock back briefly and runs the signal handlers (they run on
    // the main thread only). True when one raised: stop waiting.
    bool check();
    // True once a handler has raised during this wait.
    bool raised() const { return raised_; }

    // Calls step(budget) until it returns true, with a budget of at most
    // kSignalCheckInterval, checking for signals between calls. `step` waits
    // at most its budget (a condition variable's wait_for, a poll() timeout, a
    // join with a timeout). False when a signal handler raised.
    template <class Step>
    bool until(Step&& step) {
        while (!raised_) {
            if (step(std::chrono::nanoseconds(kSignalCheckInterval))) return true;
            if (check()) return false;
        }
        return false;
    }
    // The same, giving up at `deadline` (false also then; see `raised`).
    template <class Step, class Clock, class Dur>
    bool until(Step&& step, std::chrono::time_point<Clock, Dur> deadline) {
        while (!raised_) {
            const auto left = deadline - Clock::now();
            if (left <= Dur::zero()) return false;
            auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
            if (budget > kSignalCheckInterval) budget = kSignalCheckInterval;
            if (step(budget)) return true;
            if (check()) return false;
        }
        return false;
    }
    // Sleeps `d` in slices; false when a signal handler raised.
    bool sleep_for(std::chrono::nanoseconds d);

private:
    PyThreadState** saved_;
    bool raised_ = false;
};

namespace detail {
// Takes the interpreter lock back for `state`. A thread other than the
// finalising one that did so while the interpreter finalises would be ended
// by CPython (a forced unwind through every frame above it, or a hang,
// depending on the version): such a thread parks here for good instead, and
// the process exits with its own status. A thread already queued for the lock
// when finalisation begins is still ended by CPython; that unwind passes.
void retake_lock(PyThreadState* state);

// Releases the lock; `restore` takes it back, once. Never in a destructor: a
// destructor is noexcept and may run during an unwind, and retaking the lock
// can end the thread with a forced unwind.
class GilRelease {
public:
    GilRelease() : saved_(PyEval_SaveThread()) {}
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    void restore() {
        if (saved_) retake_lock(std::exchange(saved_, nullptr));
    }
    PyThreadState** state() { return &saved_; }

private:
    PyThreadState* saved_;
};

// What a body of `without_gil` returns.
template <class F, bool Interruptible = std::is_invocable_v<F&, Interrupt&>>
struct BodyResult {
    using type = std::invoke_result_t<F&>;
};
template <class F>
struct BodyResult<F, true> {
    using type = std::invoke_result_t<F&, Interrupt&>;
};
}  // namespace detail

// Runs `body()` (a wait with a documented bound) or `body(Interrupt&)` (any
// other wait) with the interpreter lock released; see the rule above.
template <class F>
[[gnu::no_sanitize("null")]] auto without_gil(F&& body) {
    constexpr bool interruptible = std::is_invocable_v<F&, Interrupt&>;
    using R = typename detail::BodyResult<F>::type;
    static_assert(!std::is_reference_v<R>, "a body returns a value");
    detail::GilRelease lock;
    Interrupt interrupt(lock.state());
    [[maybe_unused]] std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    // A C++ exception from the body is held until the lock is back, so the
    // lock is never retaken during an unwind. A forced unwind (the thread is
    // being ended) passes: it must never be caught for good.
    std::exception_ptr failure;
    try {
        auto run = [&]() -> decltype(auto) {
            if constexpr (interruptible)
                return body(interrupt);
            else
                return body();
        };
        if constexpr (std::is_void_v<R>)
            run();
        else
            result.emplace(run());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    lock.restore();
    if (failure) std::rethrow_exception(failure);
    if (interrupt.raised()) throw PyErrorSet{};
    if constexpr (!std::is_void_v<R>) return std::move(*result);
}

namespace detail {
// Called in a catch block: leaves a PyErrorSet's exception as it is and sets
// RuntimeError for any other C++ exception. Shared, so that each bound
// callable carries one small handler.
void set_error_from_current_exception() noexcept;
}  // namespace detail

// Runs `fn`, turning a PyErrorSet (or a stray C++ exception) into `fail`.
// Not noexcept: a forced unwind (CPython ending the thread) passes through on
// its way out of the thread; catching it for good would abort the process.
// A handler for the forced unwind is given no object, which the sanitizers'
// null check reports on every function that has one: it is off there.
template <class R, class F>
[[gnu::no_sanitize("null")]] R guarded(R fail, F&& fn) {
    try {
        return fn();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        detail::set_error_from_current_exception();
        return fail;
    }
}

// ---------------------------------------------------------------- instances

// The value of a class standing for a part with locks inside (a router, a
// manager): copies share the part, which is never copied. Methods bind the
// part's own member functions: `.method<&QELTRouter::add_get_route>(doc)`.
template <class U>
struct Shared {
    std::shared_ptr<U> part;
};

template <class T>
struct Box {
    PyObject_HEAD T value;
};

// The type object bound to C++ type T (set when the class is defined).
template <class T>
struct TypeSlot {
    static inline PyTypeObject* type = nullptr;
};

// A new instance of `type` (default: T's class) holding `value`.
template <class T>
PyObject* wrap(T value, PyTypeObject* type = TypeSlot<T>::type) {
    if (!type) raise(PyExc_RuntimeError, "internal error: class not defined");
    PyObject* obj = check(type->tp_alloc(type, 0));
    new (&reinterpret_cast<Box<T>*>(obj)->value) T(std::move(value));
    return obj;
}

template <class T>
T& unbox(PyObject* obj) {
    return reinterpret_cast<Box<T>*>(obj)->value;
}

// ---------------------------------------------------------------- conversions
//
// Conv<T>::from_py(obj, name) converts an argument, raising
// TypeError("argument '<name>': ...") (or OverflowError for an integer out of
// range); Conv<T>::to_py(value) returns a new reference.

// A class's name as messages write it: a class made by the toolkit by its own
// name alone (its tp_name, "qelt.QELTConfig", also names the module), any
// other type as the interpreter names it ("bytes", "decimal.Decimal").
const char* class_name(PyTypeObject* type);
// The name of obj's class, as class_name.
std::string type_name(PyObject* obj);
[[noreturn]] void raise_arg(PyObject* type, const char* name, const std::string& what);

// A Python str from UTF-8 that may be invalid (decoded with "replace").
PyObject* str_lossy(std::string_view s);

// Byte data: bytes, bytearray or a sequence of ints 0..255; never str.
struct Bytes {
    std::string data;
};
// Strict byte data: bytes only (no bytearray, str or sequence).
struct BytesOnly {
    std::string data;
};

// The primary template: an instance of the class bound to T; the value is copied.
template <class T, class = void>
struct Conv {
    static T from_py(PyObject* obj, const char* name) {
        PyTypeObject* t = TypeSlot<T>::type;
        if (!t || !PyObject_TypeCheck(obj, t))
            raise_arg(PyExc_TypeError, name,
                      "expected " + std::string(t ? class_name(t) : "object") + ", got " + type_name(obj));
        return unbox<T>(obj);
    }
    static PyObject* to_py(T value) { return wrap<T>(std::move(value)); }
};

template <>
struct Conv<std::string> {
    static std::string from_py(PyObject* obj, const char* name);
    static PyObject* to_py(const std::string& s) { return str_lossy(s); }
};

// Borrows the str's UTF-8 text: valid while the argument lives (the call),
// so never store it. A result is copied into a new str.
template <>
struct Conv<std::string_view> {
    static std::string_view from_py(PyObject* obj, const char* name);
    static PyObject* to_py(std::string_view s) { return str_lossy(s); }
};

// Paths: str only; a path handed back is decoded with "replace".
template <>
struct Conv<std::filesystem::path> {
    static std::filesystem::path from_py(PyObject* obj, const char* name) {
        return std::filesystem::path(Conv<std::string>::from_py(obj, name));
    }
    static PyObject* to_py(const std::filesystem::path& p) { return str_lossy(p.native()); }
};

template <>
struct Conv<bool> {
    static bool from_py(PyObject* obj, const char* name);
    static PyObject* to_py(bool b) { return Py_NewRef(b ? Py_True : Py_False); }
};

// Signed and unsigned integers: int only (not bool, not float).
std::int64_t int_from_py(PyObject* obj, const char* name, std::int64_t lo, std::int64_t hi);
std::uint64_t uint_from_py(PyObject* obj, const char* name, std::uint64_t hi);

template <class I>
struct Conv<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static I from_py(PyObject* obj, const char* name) {
        if constexpr (std::is_signed_v<I>)
            return static_cast<I>(int_from_py(obj, name, std::numeric_limits<I>::min(), std::numeric_limits<I>::max()));
        else
            return static_cast<I>(uint_from_py(obj, name, std::numeric_limits<I>::max()));
    }
    static PyObject* to_py(I v) {
        if constexpr (std::is_signed_v<I>)
            return check(PyLong_FromLongLong(v));
        else
            return check(PyLong_FromUnsignedLongLong(v));
    }
};

// Floats: float, int or any other real number, an object with __float__
// (Fraction, Decimal); never bool or str.
double float_from_py(PyObject* obj, const char* name);

template <class F>
struct Conv<F, std::enable_if_t<std::is_floating_point_v<F>>> {
    static F from_py(PyObject* obj, const char* name) { return static_cast<F>(float_from_py(obj, name)); }
    static PyObject* to_py(F v) { return check(PyFloat_FromDouble(static_cast<double>(v))); }
};

template <>
struct Conv<Bytes> {
    static Bytes from_py(PyObject* obj, const char* name);
    static PyObject* to_py(const Bytes& b) {
        return check(PyBytes_FromStringAndSize(b.data.data(), static_cast<Py_ssize_t>(b.data.size())));
    }
};

template <>
struct Conv<BytesOnly> {
    static BytesOnly from_py(PyObject* obj, const char* name);
    static PyObject* to_py(const BytesOnly& b) {
        return check(PyBytes_FromStringAndSize(b.data.data(), static_cast<Py_ssize_t>(b.data.size())));
    }
};

// Optional values accept None (but must still be passed).
template <class T>
struct Conv<std::optional<T>> {
    static std::optional<T> from_py(PyObject* obj, const char* name) {
        if (obj == Py_None) return std::nullopt;
        return Conv<T>::from_py(obj, name);
    }
    static PyObject* to_py(std::optional<T> v) {
        if (!v) return Py_NewRef(Py_None);
        return Conv<T>::to_py(std::move(*v));
    }
};

// Sequences (never a str, bytes or bytearray) to a vector; a vector to a new list.
void check_sequence(PyObject* obj, const char* name);

template <class T>
struct Conv<std::vector<T>> {
    static std::vector<T> from_py(PyObject* obj, const char* name) {
        check_sequence(obj, name);
        Ref fast(check(PySequence_Fast(obj, "expected a sequence")));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
        std::vector<T> out;
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            out.push_back(Conv<T>::from_py(PySequence_Fast_GET_ITEM(fast.get(), i), name));
        return out;
    }
    static PyObject* to_py(const std::vector<T>& v) {
        Ref list(check(PyList_New(static_cast<Py_ssize_t>(v.size()))));
        for (std::size_t i = 0; i < v.size(); ++i)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Conv<T>::to_py(v[i]));
        return list.release();
    }
};

// Dicts with str keys.
template <class M>
struct MapConv {
    using V = typename M::mapped_type;
    static M from_py(PyObject* obj, const char* name) {
        if (!PyDict_Check(obj)) raise_arg(PyExc_TypeError, name, "expected dict, got " + type_name(obj));
        M out;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(obj, &pos, &k, &v))
            out.insert_or_assign(Conv<std::string>::from_py(k, name), Conv<V>::from_py(v, name));
        return out;
    }
    static PyObject* to_py(const M& m) {
        Ref dict(check(PyDict_New()));
        for (const auto& [k, v] : m) {
            Ref key(Conv<std::string>::to_py(k));
            Ref val(Conv<V>::to_py(v));
            check(PyDict_SetItem(dict.get(), key.get(), val.get()));
        }
        return dict.release();
    }
};
template <class V>
struct Conv<std::map<std::string, V>> : MapConv<std::map<std::string, V>> {};
// A dict's keys are the caller's: its map is hashed under the secret key.
template <class V>
struct Conv<QELTSeededMap<V>> : MapConv<QELTSeededMap<V>> {};

// Any Python object, borrowed as an argument; a new reference as a result.
template <>
struct Conv<PyObject*> {
    static PyObject* from_py(PyObject* obj, const char*) { return obj; }
    static PyObject* to_py(PyObject* obj) { return obj; }  // already a new reference
};
template <>
struct Conv<Ref> {
    static Ref from_py(PyObject* obj, const char*) { return Ref::borrow(obj); }
    static PyObject* to_py(Ref r) { return r.release(); }
};

// An error value is an instance of its kind's variant class (QELTError.Io,
// ...); the variant classes are made by the error area.
struct ErrorVariants {
    static inline PyTypeObject* types[kQELTErrorKindCount] = {};
};
template <>
struct Conv<QELTError> {
    static QELTError from_py(PyObject* obj, const char* name) {
        PyTypeObject* t = TypeSlot<QELTError>::type;
        if (!t || !PyObject_TypeCheck(obj, t))
            raise_arg(PyExc_TypeError, name, "expected QELTError, got " + type_name(obj));
        return unbox<QELTError>(obj);
    }
    static PyObject* to_py(QELTError e) {
        PyTypeObject* t = ErrorVariants::types[e.kind_number()];
        return wrap<QELTError>(std::move(e), t ? t : TypeSlot<QELTError>::type);
    }
};

// Every Conv specialisation lives in this header (above this line), so that
// every binding file sees the same one: a specialisation visible in one file
// only would silently give the others the primary template.

template <class T>
PyObject* to_py(T&& v) {
    return Conv<std::decay_t<T>>::to_py(std::forward<T>(v));
}

// ---------------------------------------------------------------- argument parsing

// The name and parameter names of one callable, read from its text signature.
struct Params {
    std::string fname;               // "get", "QELTConfig"; also the method's name
    std::vector<std::string> names;  // without $self
    std::string bound_as;            // set once bound: a function is bound once
    // Per name: the value of an omitted argument ("priority=5"), or NULL when
    // the argument is required. Made once at definition and never released
    // (the tables live as long as the process).
    std::vector<PyObject*> defaults;
};

// Reads "name($self, a, b=1)\n--\n\n..." into a Params. A default is an int
// or float literal, None, True or False.
Params params_from_doc(const char* doc);

// The most parameters a bound callable may take.
inline constexpr std::size_t kMaxParams = 16;

// Fills `out[i]` (borrowed) for every parameter from positional and keyword
// arguments (vectorcall form); raises TypeError for a missing, surplus,
// duplicated or unknown argument.
void parse_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// The same from a tuple and a dict (tp_new form).
void parse_args(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out);

namespace detail {

// Signature analysis of a plain function, a member function or a field.
template <class F>
struct Fn;
template <class R, class... A>
struct Fn<R (*)(A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
    static constexpr bool member = false;
};
template <class R, class... A>
struct Fn<R (*)(A...) noexcept> : Fn<R (*)(A...)> {};
template <class R, class C, class... A>
struct Fn<R (C::*)(A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
    using Owner = C;
    static constexpr bool member = true;
    static constexpr bool is_const = false;
};
template <class R, class C, class... A>
struct Fn<R (C::*)(A...) const> : Fn<R (C::*)(A...)> {
    static constexpr bool is_const = true;
};
template <class R, class C, class... A>
struct Fn<R (C::*)(A...) noexcept> : Fn<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct Fn<R (C::*)(A...) const noexcept> : Fn<R (C::*)(A...) const> {};

template <class M>
struct Field;
template <class V, class C>
struct Field<V C::*> {
    using Value = V;
    using Owner = C;
};

template <class Tuple>
struct DropFirst;
template <class A0, class... A>
struct DropFirst<std::tuple<A0, A...>> {
    using type = std::tuple<A...>;
};
template <>
struct DropFirst<std::tuple<>> {  // a member function without parameters
    using type = std::tuple<>;
};

// What a method's member function is called on: the value itself, or for a
// Shared<U> the part it shares.
template <class T>
struct SharedPart {
    using type = T;
};
template <class U>
struct SharedPart<Shared<U>> {
    using type = U;
};
template <auto F, class T>
decltype(auto) method_target(T& self) {
    if constexpr (Fn<decltype(F)>::member) {
        if constexpr (!std::is_base_of_v<typename Fn<decltype(F)>::Owner, T>)
            return (*self.part);
        else
            return (self);
    } else {
        return (self);
    }
}

// The Python-visible parameters of a method: a member function's own, a plain
// function's after the value.
template <auto F>
using MethodArgs = std::conditional_t<Fn<decltype(F)>::member, typename Fn<decltype(F)>::Args,
                                      typename DropFirst<typename Fn<decltype(F)>::Args>::type>;

template <class T, auto F>
constexpr void check_method_of() {
    if constexpr (Fn<decltype(F)>::member)
        static_assert(std::is_base_of_v<typename Fn<decltype(F)>::Owner, T> ||
                          std::is_base_of_v<typename Fn<decltype(F)>::Owner, typename SharedPart<T>::type>,
                      "member function of another class");
    else
        static_assert(std::tuple_size_v<typename Fn<decltype(F)>::Args> >= 1,
                      "a method's function takes the value first");
}

template <class... A, std::size_t... I>
std::tuple<std::decay_t<A>...> convert_args(const Params& p, PyObject** raw, std::index_sequence<I...>) {
    return std::tuple<std::decay_t<A>...>{Conv<std::decay_t<A>>::from_py(raw[I], p.names[I].c_str())...};
}
template <class Tuple>
struct Converter;
template <class... A>
struct Converter<std::tuple<A...>> {
    static std::tuple<std::decay_t<A>...> convert(const Params& p, PyObject** raw) {
        return convert_args<A...>(p, raw, std::index_sequence_for<A...>{});
    }
};

template <class R, class F>
PyObject* call_to_py(F&& f) {
    if constexpr (std::is_void_v<R>) {
        f();
        Py_RETURN_NONE;
    } else {
        return to_py(f());
    }
}

// The per-function part of a call (convert, call, convert back); the shared
// part (parsing, turning exceptions into a NULL return) is not a template, so
// each bound function costs little code.
using Invoker = PyObject* (*)(PyObject* self, PyObject** raw, const Params& p);
using NewInvoker = PyObject* (*)(PyTypeObject* type, PyObject** raw, const Params& p);
PyObject* call_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const Params& p,
                    Invoker invoke);
PyObject* call_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, const Params& p, NewInvoker invoke);

// Reads the text signature into `p`, checks its arity and that `p` is not
// bound yet (a function is bound once: its parameter names are its own).
void bind_params(Params& p, const char* doc, std::size_t arity, const char* class_name);

}  // namespace detail

// ---------------------------------------------------------------- class builder

// Where a bound callable keeps its name and parameter names.
template <auto F, class Tag>
struct TrampolineParams {
    static inline Params params;
};

// A default-built T, for a static method such as `default_config()` beside
// the constructor `.init<>()`.
template <class T>
T default_value() {
    return T{};
}

// Heap storage for definitions that CPython keeps pointers to for the life of
// the process (method tables, getset tables, names, docs).
const char* keep(std::string s);

template <class T>
class Class {
public:
    Class(const char* name, const char* doc) : name_(keep(name)), doc_(doc ? keep(doc) : nullptr) {}

    // Constructor: F(args...) -> T; parameter names from the class docstring.
    template <auto F>
    Class& init() {
        using Args = typename detail::Fn<decltype(F)>::Args;
        detail::bind_params(TrampolineParams<F, T>::params, doc_, std::tuple_size_v<Args>, name_);
        new_ = &new_tramp<F>;
        return *this;
    }
    // Constructor from T's own constructor T(A...): `.init<>()`, `.init<double>()`.
    template <class... A>
    Class& init() {
        return init<&construct<A...>>();
    }

    // Method: a member function of T (or of a base), or a plain function taking
    // the value first, F(T& self, args...) / F(const T& self, args...). Its
    // name and parameter names come from the doc's text signature.
    template <auto F>
    Class& method(const char* doc) {
        detail::check_method_of<T, F>();
        auto& p = TrampolineParams<F, T>::params;
        detail::bind_params(p, doc, std::tuple_size_v<detail::MethodArgs<F>>, name_);
        methods_.push_back({keep(p.fname),
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_tramp<F>)),
                            METH_FASTCALL | METH_KEYWORDS, keep(doc)});
        return *this;
    }

    // Methods reading and writing a field: `get_x($self)` returns a copy,
    // `set_x($self, value)` stores a converted copy.
    template <auto M>
    Class& getter(const char* doc) {
        return method<&field_get<M>>(doc);
    }
    template <auto M>
    Class& setter(const char* doc) {
        return method<&field_set<M>>(doc);
    }

    // Static method: F(args...) -> R (a plain function or a static member).
    template <auto F>
    Class& static_method(const char* doc) {
        using Args = typename detail::Fn<decltype(F)>::Args;
        auto& p = TrampolineParams<F, T>::params;
        detail::bind_params(p, doc, std::tuple_size_v<Args>, name_);
        methods_.push_back({keep(p.fname),
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&static_tramp<F>)),
                            METH_FASTCALL | METH_KEYWORDS | METH_STATIC, keep(doc)});
        return *this;
    }

    // Read-only property from a field, a const member function or G(const T&).
    // Assigning or deleting raises AttributeError.
    template <auto G>
    Class& readonly(const char* name, const char* doc = nullptr) {
        getsets_.push_back({keep(name), &get_tramp<G>, nullptr, doc ? keep(doc) : nullptr, nullptr});
        return *this;
    }

    // Read/write property from a field...
    template <auto M>
    Class& property(const char* name, const char* doc = nullptr) {
        return property<M, &field_set<M>>(name, doc);
    }
    // ...or from a getter (as for readonly) and a setter: a member function
    // taking the value or S(T&, V). The value is converted like an argument
    // named after the property; deleting raises AttributeError "can't delete
    // attribute".
    template <auto G, auto S>
    Class& property(const char* name, const char* doc = nullptr) {
        getsets_.push_back(
            {keep(name), &get_tramp<G>, &set_tramp<S>, doc ? keep(doc) : nullptr, const_cast<char*>(keep(name))});
        return *this;
    }

    // A raw slot (Py_tp_str, Py_sq_length, Py_tp_new, ...).
    Class& slot(int id, void* fn) {
        slots_.push_back({id, fn});
        return *this;
    }
    // __str__ / __repr__ from F(const T&) -> std::string (or a const member).
    template <auto F>
    Class& str() {
        return slot(Py_tp_str, reinterpret_cast<void*>(&text_tramp<F>));
    }
    template <auto F>
    Class& repr() {
        return slot(Py_tp_repr, reinterpret_cast<void*>(&text_tramp<F>));
    }

    // May Python code (and variant classes) derive from it? Final by default.
    Class& subclassable() {
        flags_ |= Py_TPFLAGS_BASETYPE;
        return *this;
    }
    Class& base(PyTypeObject* b) {
        base_ = b;
        return *this;
    }
    // Creates the type object; binds T to it unless `bind_type` is false
    // (variant classes share their base's C++ type).
    PyTypeObject* finish(bool bind_type = true);

private:
    template <class... A>
    static T construct(A... a) {
        return T(std::move(a)...);
    }
    template <auto M>
    static typename detail::Field<decltype(M)>::Value field_get(const T& self) {
        return self.*M;
    }
    template <auto M>
    static void field_set(T& self, typename detail::Field<decltype(M)>::Value v) {
        self.*M = std::move(v);
    }

    template <auto F>
    static PyObject* new_invoke(PyTypeObject* type, PyObject** raw, const Params& p) {
        auto conv = detail::Converter<typename detail::Fn<decltype(F)>::Args>::convert(p, raw);
        return wrap<T>(std::apply(F, std::move(conv)), type);
    }
    template <auto F>
    static PyObject* new_tramp(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return detail::call_new(type, args, kwargs, TrampolineParams<F, T>::params, &new_invoke<F>);
    }

    template <auto F>
    static PyObject* method_invoke(PyObject* self, PyObject** raw, const Params& p) {
        using R = typename detail::Fn<decltype(F)>::Ret;
        auto conv = detail::Converter<detail::MethodArgs<F>>::convert(p, raw);
        auto& me = detail::method_target<F>(unbox<T>(self));
        return detail::call_to_py<R>([&]() -> decltype(auto) {
            return std::apply([&](auto&&... a) -> decltype(auto) { return std::invoke(F, me, std::move(a)...); },
                              std::move(conv));
        });
    }
    template <auto F>
    static PyObject* method_tramp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return detail::call_fast(self, args, nargs, kwnames, TrampolineParams<F, T>::params, &method_invoke<F>);
    }

    template <auto F>
    static PyObject* static_invoke(PyObject*, PyObject** raw, const Params& p) {
        using R = typename detail::Fn<decltype(F)>::Ret;
        auto conv = detail::Converter<typename detail::Fn<decltype(F)>::Args>::convert(p, raw);
        return detail::call_to_py<R>([&]() -> decltype(auto) { return std::apply(F, std::move(conv)); });
    }
    template <auto F>
    static PyObject* static_tramp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return detail::call_fast(self, args, nargs, kwnames, TrampolineParams<F, T>::params, &static_invoke<F>);
    }

    template <auto G>
    static PyObject* get_tramp(PyObject* self, void*) {
        return guarded<PyObject*>(nullptr,
                                  [&]() -> PyObject* { return to_py(std::invoke(G, std::as_const(unbox<T>(self)))); });
    }

    template <auto S>
    static int set_tramp(PyObject* self, PyObject* value, void* closure) {
        return guarded<int>(-1, [&]() -> int {
            if (!value) raise(PyExc_AttributeError, "can't delete attribute");
            using SArgs = typename detail::Fn<decltype(S)>::Args;
            using V = std::decay_t<std::tuple_element_t<detail::Fn<decltype(S)>::member ? 0 : 1, SArgs>>;
            std::invoke(S, unbox<T>(self), Conv<V>::from_py(value, static_cast<const char*>(closure)));
            return 0;
        });
    }

    template <auto F>
    static PyObject* text_tramp(PyObject* self) {
        return guarded<PyObject*>(
            nullptr, [&]() -> PyObject* { return str_lossy(std::invoke(F, std::as_const(unbox<T>(self)))); });
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* tp = Py_TYPE(self);
        unbox<T>(self).~T();
        tp->tp_free(self);
        Py_DECREF(tp);
    }

    const char* name_;
    const char* doc_;
    std::vector<PyMethodDef> methods_;
    std::vector<PyGetSetDef> getsets_;
    std::vector<PyType_Slot> slots_;
    newfunc new_ = nullptr;
    unsigned long flags_ = Py_TPFLAGS_DEFAULT;
    PyTypeObject* base_ = nullptr;
};

// The module that classes made from now on belong to: their __module__ and
// the first part of their tp_name. A module entry names it before defining
// any class; a class made before that fails with SystemError.
void set_class_module(const char* module);

// Creates a type from the collected parts (shared by every Class<T>).
PyTypeObject* make_type(const char* name, const char* doc, std::size_t basicsize, unsigned long flags,
                        destructor dealloc, newfunc tp_new, std::vector<PyMethodDef> methods,
                        std::vector<PyGetSetDef> getsets, std::vector<PyType_Slot> slots, PyTypeObject* base);

template <class T>
PyTypeObject* Class<T>::finish(bool bind_type) {
    PyTypeObject* t = make_type(name_, doc_, base_ ? 0 : sizeof(Box<T>), flags_, base_ ? nullptr : &dealloc, new_,
                                std::move(methods_), std::move(getsets_), std::move(slots_), base_);
    if (bind_type) TypeSlot<T>::type = t;
    return t;
}

// Sets a class attribute on a type that is not yet frozen.
void set_class_attr(PyTypeObject* type, const char* name, PyObject* value /* stolen */);
// Marks a type immutable (no attribute may be set or deleted on the class)
// and, unless `keep_subclassable`, final.
void freeze(PyTypeObject* type, bool keep_subclassable = false);

// ---------------------------------------------------------------- enumerations

// Enumeration class: no constructor, members as class attributes, __int__
// (no __index__: a member is not an int), __repr__ "Class.Member", identity
// equality only. A value returned from a method is a new object of the class.
template <class E>
struct EnumInfo {
    static inline std::vector<std::pair<long long, const char*>> members;
    static inline const char* class_name = "";
};

template <class E>
class Enum {
public:
    Enum(const char* name, const char* doc) : cls_(name, doc) { EnumInfo<E>::class_name = keep(name); }
    Enum& value(const char* member, E v) {
        EnumInfo<E>::members.emplace_back(static_cast<long long>(v), keep(member));
        return *this;
    }
    template <auto F>
    Enum& method(const char* doc) {
        cls_.template method<F>(doc);
        return *this;
    }
    template <auto F>
    Enum& static_method(const char* doc) {
        cls_.template static_method<F>(doc);
        return *this;
    }
    // __str__ from F(const E&) -> std::string (without it, str gives the repr).
    template <auto F>
    Enum& str() {
        cls_.template str<F>();
        return *this;
    }
    PyTypeObject* finish() {
        cls_.slot(Py_tp_repr, reinterpret_cast<void*>(&repr));
        cls_.slot(Py_nb_int, reinterpret_cast<void*>(&as_int));
        PyTypeObject* t = cls_.finish();
        for (const auto& [v, name] : EnumInfo<E>::members) set_class_attr(t, name, wrap<E>(static_cast<E>(v), t));
        freeze(t);
        return t;
    }

    static const char* member_name(E v) {
        for (const auto& [n, name] : EnumInfo<E>::members)
            if (n == static_cast<long long>(v)) return name;
        return "?";
    }

private:
    static PyObject* repr(PyObject* self) {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            std::string s = std::string(EnumInfo<E>::class_name) + "." + member_name(unbox<E>(self));
            return str_lossy(s);
        });
    }
    static PyObject* as_int(PyObject* self) { return PyLong_FromLongLong(static_cast<long long>(unbox<E>(self))); }

    Class<E> cls_;
};

// ---------------------------------------------------------------- areas and registration

// Type objects of the whole module by class name; filled by the area
// definers at first import and never emptied.
class TypeRegistry {
public:
    // Under the type's own name.
    void add(PyTypeObject* type);
    PyTypeObject* find(std::string_view name) const;

private:
    std::map<std::string, PyTypeObject*, std::less<>> types_;
};

using AreaDefiner = void (*)(TypeRegistry&);

// Binding files announce their area with QELT_PY_AREA; the definers run in
// `order` (then name) at the first import, before the registration table.
struct AreaRegistrar {
    AreaRegistrar(const char* name, int order, AreaDefiner definer);
};

#define QELT_PY_AREA(name, order, definer) static ::qelt::py::AreaRegistrar qelt_py_area_##name(#name, order, definer)

// Runs `fn` when the interpreter exits (before finalisation), once.
void on_interpreter_exit(std::function<void()> fn);
// Registers the exit hook that runs those functions, once; it also notes the
// thread that finalises the interpreter, the one thread that may still take
// the lock back then (see retake_lock). A module entry calls it at import.
void register_exit_hook();

// Defines every area once per process (internal to the module entry).
void define_all_areas(TypeRegistry& registry);
TypeRegistry& type_registry();

}  // namespace qelt::py
