#include "py/toolkit.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qelt::py {

void detail::set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PyErrorSet&) {
        // The Python exception is set already.
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "internal error");
    }
}

// ---------------------------------------------------------------- errors

void raise(PyObject* type, const std::string& message) {
    PyObject* msg = str_lossy(message);
    if (msg) {
        PyErr_SetObject(type, msg);
        Py_DECREF(msg);
    }
    throw PyErrorSet{};
}

void raise_error(const QELTError& error, std::string_view prefix) {
    std::string text(prefix);
    text += error.fmt();
    raise(PyExc_RuntimeError, text);
}

namespace {

// The module the classes made from now on belong to (set_class_module).
std::string& class_module() {
    static std::string module;
    return module;
}

}  // namespace

void set_class_module(const char* module) { class_module() = module; }

const char* class_name(PyTypeObject* type) {
    const char* name = type->tp_name;
    const std::string& module = class_module();
    if (!module.empty() && PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && std::string_view(name).starts_with(module) &&
        name[module.size()] == '.')
        return name + module.size() + 1;
    return name;
}

std::string type_name(PyObject* obj) { return class_name(Py_TYPE(obj)); }

void raise_arg(PyObject* type, const char* name, const std::string& what) {
    raise(type, std::string("argument '") + name + "': " + what);
}

PyObject* str_lossy(std::string_view s) {
    return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// ---------------------------------------------------------------- waiting without the lock

namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// The thread that ran the exit hooks: the interpreter is finalised by the
// thread that runs them, and only that thread takes the lock back meanwhile.
std::atomic<unsigned long> g_exiting_thread{0};

// The thread's Python state is gone with the interpreter, and whatever it
// waited for has been dropped: it sleeps until the process ends.
[[noreturn]] void park_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

void detail::retake_lock(PyThreadState* state) {
    if (interpreter_finalizing() && PyThread_get_thread_ident() != g_exiting_thread.load()) park_forever();
#if defined(__SANITIZE_ADDRESS__)
    // Finalisation may begin while this thread is queued for the lock, and
    // CPython then ends the thread by unwinding it from inside the C API.
    // AddressSanitizer is told of a C++ throw, not of that unwind: the frames
    // it leaves would keep their poisoned redzones below the next landing pad,
    // where the runtime's own bookkeeping writes and reports an overflow that
    // is not one. The stack is cleared as the unwind leaves this frame.
    struct ClearOnUnwind {
        bool taken = false;
        ~ClearOnUnwind() {
            if (!taken) __asan_handle_no_return();
        }
    } clear;
    PyEval_RestoreThread(state);
    clear.taken = true;
#else
    PyEval_RestoreThread(state);
#endif
}

bool Interrupt::check() {
    if (raised_) return true;
    detail::retake_lock(std::exchange(*saved_, nullptr));
    raised_ = PyErr_CheckSignals() < 0;  // the exception stays set for without_gil
    *saved_ = PyEval_SaveThread();
    return raised_;
}

bool Interrupt::sleep_for(std::chrono::nanoseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    until(
        [](std::chrono::nanoseconds budget) {
            std::this_thread::sleep_for(budget);
            return false;
        },
        deadline);
    return !raised_;
}

// ---------------------------------------------------------------- conversions

// Clears the pending exception when it is of `type`; otherwise (a
// MemoryError, say) it stays set and travels on.
static void expect_error(PyObject* type) {
    if (!PyErr_ExceptionMatches(type)) throw PyErrorSet{};
    PyErr_Clear();
}

static std::string_view utf8_of(PyObject* obj, const char* name) {
    if (!PyUnicode_Check(obj)) raise_arg(PyExc_TypeError, name, "expected str, got " + type_name(obj));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (!s) {
        expect_error(PyExc_UnicodeEncodeError);
        raise_arg(PyExc_ValueError, name, "str is not valid UTF-8 (lone surrogate)");
    }
    return std::string_view(s, static_cast<std::size_t>(n));
}

std::string Conv<std::string>::from_py(PyObject* obj, const char* name) { return std::string(utf8_of(obj, name)); }

std::string_view Conv<std::string_view>::from_py(PyObject* obj, const char* name) { return utf8_of(obj, name); }

bool Conv<bool>::from_py(PyObject* obj, const char* name) {
    if (!PyBool_Check(obj)) raise_arg(PyExc_TypeError, name, "expected bool, got " + type_name(obj));
    return obj == Py_True;
}

static void require_int(PyObject* obj, const char* name) {
    if (!PyLong_Check(obj) || PyBool_Check(obj))
        raise_arg(PyExc_TypeError, name, "expected int, got " + type_name(obj));
}

std::int64_t int_from_py(PyObject* obj, const char* name, std::int64_t lo, std::int64_t hi) {
    require_int(obj, name);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow != 0 || v < lo || v > hi)
        raise_arg(PyExc_OverflowError, name,
                  "int out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]");
    return v;
}

std::uint64_t uint_from_py(PyObject* obj, const char* name, std::uint64_t hi) {
    require_int(obj, name);
    // The sign from the int's own value: no comparison operator of a subclass runs.
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (small == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow < 0 || (overflow == 0 && small < 0))
        raise_arg(PyExc_OverflowError, name, "can't convert negative int to unsigned");
    unsigned long long v = static_cast<unsigned long long>(small);
    if (overflow > 0) {
        v = PyLong_AsUnsignedLongLong(obj);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            expect_error(PyExc_OverflowError);
            raise_arg(PyExc_OverflowError, name, "int too large to convert (maximum " + std::to_string(hi) + ")");
        }
    }
    if (v > hi) raise_arg(PyExc_OverflowError, name, "int too large to convert (maximum " + std::to_string(hi) + ")");
    return v;
}

double float_from_py(PyObject* obj, const char* name) {
    if (PyFloat_Check(obj)) return PyFloat_AS_DOUBLE(obj);
    // Any other real number (int, Fraction, Decimal): an object with
    // __float__. Not a str (float() would parse it) and not a bool.
    const PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!PyBool_Check(obj) && nb && nb->nb_float) {
        const double d = PyFloat_AsDouble(obj);
        if (d == -1.0 && PyErr_Occurred()) {
            expect_error(PyExc_OverflowError);
            raise_arg(PyExc_OverflowError, name, type_name(obj) + " too large to convert to float");
        }
        return d;
    }
    raise_arg(PyExc_TypeError, name, "expected float, got " + type_name(obj));
}

Bytes Conv<Bytes>::from_py(PyObject* obj, const char* name) {
    if (PyBytes_Check(obj))
        return {std::string(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)))};
    if (PyByteArray_Check(obj))
        return {std::string(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)))};
    if (PyUnicode_Check(obj) || !PySequence_Check(obj))
        raise_arg(PyExc_TypeError, name, "expected bytes, bytearray or a sequence of int, got " + type_name(obj));
    Ref fast(check(PySequence_Fast(obj, "expected a sequence")));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    Bytes out;
    out.data.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
        require_int(item, name);
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (overflow != 0 || v < 0 || v > 255) raise_arg(PyExc_ValueError, name, "bytes must be in range(0, 256)");
        out.data.push_back(static_cast<char>(v));
    }
    return out;
}

BytesOnly Conv<BytesOnly>::from_py(PyObject* obj, const char* name) {
    if (!PyBytes_Check(obj)) raise_arg(PyExc_TypeError, name, "expected bytes, got " + type_name(obj));
    return {std::string(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)))};
}

void check_sequence(PyObject* obj, const char* name) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || !PySequence_Check(obj))
        raise_arg(PyExc_TypeError, name, "expected a sequence (list or tuple), got " + type_name(obj));
}

// ---------------------------------------------------------------- argument parsing

static std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\n");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\n");
    return std::string(s.substr(b, e - b + 1));
}

namespace {

// The value of a default written in a text signature.
PyObject* default_value(const std::string& text, const std::string& fname) {
    if (text == "None") return Py_NewRef(Py_None);
    if (text == "True") return Py_NewRef(Py_True);
    if (text == "False") return Py_NewRef(Py_False);
    char* end = nullptr;
    PyObject* v = PyLong_FromString(text.c_str(), &end, 10);
    if (v && end && *end == '\0') return v;
    Py_XDECREF(v);
    PyErr_Clear();
    Ref s(check(PyUnicode_FromString(text.c_str())));
    if ((v = PyFloat_FromString(s.get()))) return v;
    PyErr_Clear();
    raise(PyExc_SystemError, "binding of " + fname + ": unsupported default value " + text);
}

}  // namespace

Params params_from_doc(const char* doc) {
    Params p;
    if (!doc) return p;
    std::string_view d(doc);
    const auto open = d.find('(');
    const auto nl = d.find('\n');
    if (open == std::string_view::npos || (nl != std::string_view::npos && open > nl)) return p;
    p.fname = std::string(d.substr(0, open));
    const auto close = d.find(')', open);
    if (close == std::string_view::npos) return p;
    std::string_view list = d.substr(open + 1, close - open - 1);
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string item = trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        PyObject* def = nullptr;
        if (const auto eq = item.find('='); eq != std::string::npos) {
            def = default_value(trim(item.substr(eq + 1)), p.fname);
            item = trim(item.substr(0, eq));
        }
        if (item.empty() || item[0] == '$' || item == "/" || item == "*") continue;
        p.names.push_back(std::move(item));
        p.defaults.push_back(def);
    }
    return p;
}

namespace {

std::string plural(std::size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

void place_keyword(const Params& p, PyObject* key, PyObject* value, PyObject** out) {
    const std::size_t n = p.names.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, p.names[i].c_str()) == 0) {
            if (out[i]) raise(PyExc_TypeError, p.fname + "() got multiple values for argument '" + p.names[i] + "'");
            out[i] = value;
            return;
        }
    }
    const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (!k) PyErr_Clear();  // a name that cannot be shown (a lone surrogate) is still unknown
    raise(PyExc_TypeError, p.fname + "() got an unexpected keyword argument '" + (k ? k : "?") + "'");
}

void check_positional(const Params& p, Py_ssize_t nargs) {
    const std::size_t n = p.names.size();
    if (static_cast<std::size_t>(nargs) > n)
        raise(PyExc_TypeError, p.fname + "() takes " + plural(n, "positional argument") + " but " +
                                   std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
}

void check_missing(const Params& p, PyObject** out) {
    for (std::size_t i = 0; i < p.names.size(); ++i)
        if (!out[i] && !(out[i] = p.defaults[i]))
            raise(PyExc_TypeError,
                  p.fname + "() missing required argument '" + p.names[i] + "' (pos " + std::to_string(i + 1) + ")");
}

}  // namespace

void parse_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    nargs = PyVectorcall_NARGS(nargs);
    check_positional(p, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) place_keyword(p, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], out);
    }
    check_missing(p, out);
}

void parse_args(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out) {
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    check_positional(p, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &k, &v)) place_keyword(p, k, v, out);
    }
    check_missing(p, out);
}

void detail::bind_params(Params& p, const char* doc, std::size_t arity, const char* class_name) {
    Params read = params_from_doc(doc);
    const std::string where = std::string(class_name) + "." + read.fname;
    if (read.fname.empty())
        raise(PyExc_SystemError, "binding in " + std::string(class_name) + ": the doc starts with no text signature");
    if (!p.bound_as.empty())
        raise(PyExc_SystemError, "binding of " + where + ": the function is already bound as " + p.bound_as +
                                     "; bind a function of its own");
    if (read.names.size() != arity)
        raise(PyExc_SystemError, "binding of " + read.fname + ": text signature names " +
                                     std::to_string(read.names.size()) + " parameters, the function takes " +
                                     std::to_string(arity));
    if (arity > kMaxParams) raise(PyExc_SystemError, "binding of " + where + ": too many parameters");
    read.bound_as = where;
    p = std::move(read);
}

PyObject* detail::call_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const Params& p,
                            Invoker invoke) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* raw[kMaxParams + 1] = {};
        parse_args(p, args, nargs, kwnames, raw);
        return invoke(self, raw, p);
    });
}

PyObject* detail::call_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, const Params& p, NewInvoker invoke) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* raw[kMaxParams + 1] = {};
        parse_args(p, args, kwargs, raw);
        return invoke(type, raw, p);
    });
}

// ---------------------------------------------------------------- types

const char* keep(std::string s) {
    static std::deque<std::string> store;
    static std::mutex m;
    std::lock_guard lk(m);
    return store.emplace_back(std::move(s)).c_str();
}

PyTypeObject* make_type(const char* name, const char* doc, std::size_t basicsize, unsigned long flags,
                        destructor dealloc, newfunc tp_new, std::vector<PyMethodDef> methods,
                        std::vector<PyGetSetDef> getsets, std::vector<PyType_Slot> slots, PyTypeObject* base) {
    // CPython keeps pointers to the method and getset tables for the life of
    // the type, and types live as long as the process.
    auto* mtab = new std::vector<PyMethodDef>(std::move(methods));
    mtab->push_back({nullptr, nullptr, 0, nullptr});
    auto* gtab = new std::vector<PyGetSetDef>(std::move(getsets));
    gtab->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    std::vector<PyType_Slot> all = std::move(slots);
    if (doc) all.push_back({Py_tp_doc, const_cast<char*>(doc)});
    if (dealloc) all.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    const bool raw_new = std::any_of(all.begin(), all.end(), [](const PyType_Slot& s) { return s.slot == Py_tp_new; });
    if (tp_new)
        all.push_back({Py_tp_new, reinterpret_cast<void*>(tp_new)});
    else if (!raw_new)
        flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    all.push_back({Py_tp_methods, mtab->data()});
    all.push_back({Py_tp_getset, gtab->data()});
    all.push_back({0, nullptr});
    auto* spec_slots = new std::vector<PyType_Slot>(std::move(all));

    // The type's dotted name "module.Class" becomes tp_name; CPython takes
    // __module__ from the part before the dot and __name__ and __qualname__
    // from the rest.
    if (class_module().empty())
        raise(PyExc_SystemError, std::string("class ") + name + " made before its module was named");
    const char* dotted_name = keep(class_module() + "." + name);
    auto* spec = new PyType_Spec{dotted_name, static_cast<int>(basicsize), 0, static_cast<unsigned int>(flags),
                                 spec_slots->data()};
    PyObject* t;
    if (base) {
        Ref bases(check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(base))));
        t = PyType_FromSpecWithBases(spec, bases.get());
    } else {
        t = PyType_FromSpec(spec);
    }
    if (!t) throw PyErrorSet{};
    return reinterpret_cast<PyTypeObject*>(t);
}

void set_class_attr(PyTypeObject* type, const char* name, PyObject* value) {
    Ref v(value);
    check(PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, v.get()));
}

void freeze(PyTypeObject* type, bool keep_subclassable) {
    type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    if (!keep_subclassable) type->tp_flags &= ~Py_TPFLAGS_BASETYPE;
    PyType_Modified(type);
}

// ---------------------------------------------------------------- registry

void TypeRegistry::add(PyTypeObject* type) { types_[class_name(type)] = type; }

PyTypeObject* TypeRegistry::find(std::string_view name) const {
    auto it = types_.find(name);
    return it == types_.end() ? nullptr : it->second;
}

TypeRegistry& type_registry() {
    static TypeRegistry r;
    return r;
}

namespace {

struct Area {
    std::string name;
    int order;
    AreaDefiner definer;
    bool defined = false;
};

std::vector<Area>& areas() {
    static std::vector<Area> a;
    return a;
}

std::vector<std::function<void()>>& exit_hooks() {
    static std::vector<std::function<void()>> h;
    return h;
}

[[gnu::no_sanitize("null")]] PyObject* run_exit_hooks(PyObject*, PyObject*) {
    g_exiting_thread.store(PyThread_get_thread_ident());
    auto hooks = std::move(exit_hooks());
    exit_hooks().clear();
    for (auto& fn : hooks) {
        try {
            fn();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef g_exit_def = {"_qelt_exit", run_exit_hooks, METH_NOARGS, nullptr};

}  // namespace

AreaRegistrar::AreaRegistrar(const char* name, int order, AreaDefiner definer) {
    areas().push_back({name, order, definer});
}

void define_all_areas(TypeRegistry& registry) {
    auto& list = areas();
    std::stable_sort(list.begin(), list.end(), [](const Area& a, const Area& b) {
        return a.order != b.order ? a.order < b.order : a.name < b.name;
    });
    for (auto& a : list) {
        if (a.defined) continue;
        a.definer(registry);
        a.defined = true;
    }
}

void register_exit_hook() {
    static bool registered = false;
    if (registered) return;
    Ref atexit(check(PyImport_ImportModule("atexit")));
    Ref func(check(PyCFunction_New(&g_exit_def, nullptr)));
    Ref r(check(PyObject_CallMethod(atexit.get(), "register", "O", func.get())));
    registered = true;
}

void on_interpreter_exit(std::function<void()> fn) {
    register_exit_hook();
    exit_hooks().push_back(std::move(fn));
}

}  // namespace qelt::py
