// QELTError as a Python value class: one variant class per kind, reachable
// only as QELTError.<Kind>, with read-only fields and __match_args__. The 27
// kinds are a table (error_kind_info): the variant classes are made in a loop
// and share one constructor, which reads the kind from the class.
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

using K = QELTErrorKind;

// ---- the variant classes' constructor

// Parameter names of each kind's constructor, from its text signature.
Params g_variant_params[kQELTErrorKindCount];

int kind_of_type(PyTypeObject* type) {
    for (int k = 0; k < kQELTErrorKindCount; ++k)
        if (ErrorVariants::types[k] == type) return k;
    return -1;
}

PyObject* variant_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const int k = kind_of_type(type);
        if (k < 0) raise(PyExc_TypeError, std::string("cannot create '") + class_name(type) + "' instances");
        const Params& p = g_variant_params[k];
        PyObject* raw[2] = {};
        parse_args(p, args, kwargs, raw);
        const auto kind = static_cast<K>(k);
        if (kind == K::CircularDependency)
            return wrap<QELTError>(
                QELTError::circular_dependency(Conv<std::vector<std::string>>::from_py(raw[0], p.names[0].c_str())),
                type);
        std::string first = Conv<std::string>::from_py(raw[0], p.names[0].c_str());
        std::string second =
            p.names.size() == 2 ? Conv<std::string>::from_py(raw[1], p.names[1].c_str()) : std::string();
        return wrap<QELTError>(QELTError(kind, std::move(first), std::move(second)), type);
    });
}

// ---- fields and predicates

template <int I>
std::string field(const QELTError& e) {
    return e.field(I);
}

// One line per kind: a method has no state of its own to tell kinds apart.
template <int Kind>
bool is_kind(const QELTError& e) {
    return e.kind_number() == Kind;
}

// ---- tuple behaviour of the positional kinds

Py_ssize_t tuple_len(PyObject*) { return 1; }

PyObject* tuple_item(PyObject* self, Py_ssize_t i) {
    if (i != 0) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    return guarded<PyObject*>(nullptr, [&] { return str_lossy(unbox<QELTError>(self).text()); });
}

PyObject* tuple_subscript(PyObject* self, PyObject* key) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const std::uint64_t idx = uint_from_py(key, "idx", std::numeric_limits<std::uint64_t>::max());
        if (idx != 0) raise(PyExc_IndexError, "tuple index out of range");
        return str_lossy(unbox<QELTError>(self).text());
    });
}

// ---- docs

constexpr const char* kBaseDoc =
    "Core error type for QELT. Represents all possible errors that can occur in the library.\n\n"
    "The type offers one variant per error scenario of the system: I/O, serialization, configuration, "
    "hook, metrics, service mesh, device, allocation and module errors among them.";

struct Predicate {
    const char* name;
    const char* summary;
};

constexpr Predicate kPredicates[kQELTErrorKindCount] = {
    {"is_io", "Checks if this error is an IO error."},
    {"is_serde", "Checks if this error is a serialization error."},
    {"is_config", "Checks if this error is a configuration error."},
    {"is_hook", "Checks if this error is a hook error."},
    {"is_prometheus", "Checks if this error is a Prometheus metrics error."},
    {"is_service_mesh", "Checks if this error is a service mesh error."},
    {"is_invalid_state", "Checks if this error is an invalid state error."},
    {"is_invalid_input", "Checks if this error is an invalid input error."},
    {"is_security_violation", "Checks if this error is a security violation error."},
    {"is_device_not_found", "Checks if this error is a device not found error."},
    {"is_device_allocation_failed", "Checks if this error is a device allocation failed error."},
    {"is_allocation_not_found", "Checks if this error is an allocation not found error."},
    {"is_module_not_found", "Checks if this error is a module not found error."},
    {"is_module_init_failed", "Checks if this error is a module initialization failed error."},
    {"is_module_start_failed", "Checks if this error is a module start failed error."},
    {"is_module_shutdown_failed", "Checks if this error is a module shutdown failed error."},
    {"is_circular_dependency", "Checks if this error is a circular dependency error."},
    {"is_missing_dependency", "Checks if this error is a missing dependency error."},
    {"is_other", "Checks if this error is a generic other error."},
    {"is_external_error", "Checks if this error is an external error."},
    {"is_pool_error", "Checks if this error is a connection pool error."},
    {"is_device_error", "Checks if this error is a device error."},
    {"is_redis_error", "Checks if this error is a Redis error."},
    {"is_http_client_error", "Checks if this error is an HTTP client error."},
    {"is_toml_error", "Checks if this error is a TOML parsing error."},
    {"is_yaml_error", "Checks if this error is a YAML parsing error."},
    {"is_queue", "Checks if this error is a queue error."},
};

std::string predicate_doc(int k) {
    const auto& p = kPredicates[k];
    return std::string(p.name) + "($self)\n--\n\n" + p.summary + "\n\nUse it to branch on the " +
           error_kind_info(static_cast<K>(k)).name + " kind without pattern matching.\n\nReturns:\n    " +
           "True if the error is of that kind, False otherwise.";
}

std::string factory_doc(const char* name, const char* summary, const char* kind) {
    return std::string(name) + "(message)\n--\n\n" + summary + "\n\nCreates an error of the " + kind +
           " kind carrying the given text.\n\nArguments:\n    message: the error text.\n\nReturns:\n    "
           "A new QELTError.";
}

template <int... Ks>
void add_predicates(Class<QELTError>& cls, std::integer_sequence<int, Ks...>) {
    (cls.method<&is_kind<Ks>>(keep(predicate_doc(Ks))), ...);
}

PyTypeObject* make_variant(PyTypeObject* base, int kind) {
    const auto& info = error_kind_info(static_cast<K>(kind));
    const std::string cls_name = std::string("QELTError_") + info.name;
    std::string sig = cls_name + "(" + info.fields[0];
    if (info.field_count == 2) sig += std::string(", ") + info.fields[1];
    sig += ")\n--\n\n";
    g_variant_params[kind] = params_from_doc(sig.c_str());
    Class<QELTError> cls(cls_name.c_str(), keep(sig));
    cls.base(base).slot(Py_tp_new, reinterpret_cast<void*>(&variant_new));
    if (static_cast<K>(kind) == K::CircularDependency) {
        cls.readonly<&QELTError::modules>("modules");
    } else {
        cls.readonly<&field<0>>(info.fields[0]);
        if (info.field_count == 2) cls.readonly<&field<1>>(info.fields[1]);
    }
    if (info.positional) {
        cls.slot(Py_sq_length, reinterpret_cast<void*>(&tuple_len));
        cls.slot(Py_sq_item, reinterpret_cast<void*>(&tuple_item));
        cls.slot(Py_mp_subscript, reinterpret_cast<void*>(&tuple_subscript));
    }
    PyTypeObject* t = cls.finish(/*bind_type=*/false);
    Ref match(check(PyTuple_New(info.field_count)));
    for (int i = 0; i < info.field_count; ++i) PyTuple_SET_ITEM(match.get(), i, str_lossy(info.fields[i]));
    set_class_attr(t, "__match_args__", match.release());
    freeze(t);
    return t;
}

void define(TypeRegistry& reg) {
    Class<QELTError> cls("QELTError", kBaseDoc);
    cls.static_method<&QELTError::other>(
        keep(factory_doc("from_str", "Creates a new QELTError from a string message.", "Other")));
    cls.static_method<&QELTError::io>(keep(factory_doc("io", "Creates a new IO error.", "Io")));
    cls.static_method<&QELTError::serde>(keep(factory_doc("serde", "Creates a new serialization error.", "Serde")));
    cls.static_method<&QELTError::config>(keep(factory_doc("config", "Creates a new configuration error.", "Config")));
    cls.static_method<&QELTError::hook>(keep(factory_doc("hook", "Creates a new hook execution error.", "Hook")));
    add_predicates(cls, std::make_integer_sequence<int, kQELTErrorKindCount>{});
    cls.str<&QELTError::fmt>().repr<&QELTError::debug>().subclassable();
    PyTypeObject* base = cls.finish();

    for (int k = 0; k < kQELTErrorKindCount; ++k) {
        ErrorVariants::types[k] = make_variant(base, k);
        set_class_attr(base, error_kind_info(static_cast<K>(k)).name, Py_NewRef(ErrorVariants::types[k]));
    }
    freeze(base);  // also final from here on: the variants are its only subclasses
    reg.add(base);
}

}  // namespace

QELT_PY_AREA(error, 0, define);

}  // namespace qelt::py
