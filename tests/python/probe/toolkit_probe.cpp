// A test-only extension module built on the binding toolkit. It reaches what
// no product class shows on its own: waits without the interpreter lock,
// every conversion in both directions, member-function and field bindings,
// and the refusal of a function bound twice.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

using namespace std::chrono_literals;

// ---- waits

// The waits below in progress, counted only while the lock is released: a
// Python thread that reads a nonzero count ran in the middle of a wait, and a
// test can act at that moment instead of after a guessed delay.
std::atomic<int> g_waiting{0};

struct Waiting {
    Waiting() { g_waiting.fetch_add(1); }
    ~Waiting() { g_waiting.fetch_sub(1); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
};

bool waiting() { return g_waiting.load() > 0; }

// A wait with a documented bound: the lock is released, no signal checks.
void sleep_ms(std::uint32_t ms) {
    without_gil([&] {
        Waiting w;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    });
}

// A wait with no useful bound: interrupted by a signal handler that raises.
bool wait_ms(std::uint64_t ms) {
    return without_gil([&](Interrupt& interrupt) {
        Waiting w;
        return interrupt.sleep_for(std::chrono::milliseconds(ms));
    });
}

// A condition-variable wait with a deadline, in signal-checked slices.
struct Event {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
};
Event g_event;

void set_event() {
    {
        std::lock_guard lk(g_event.m);
        g_event.set = true;
    }
    g_event.cv.notify_all();
}

bool wait_event(std::uint64_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return without_gil([&](Interrupt& interrupt) {
        Waiting w;
        return interrupt.until(
            [](std::chrono::nanoseconds budget) {
                std::unique_lock lk(g_event.m);
                return g_event.cv.wait_for(lk, budget, [] { return g_event.set; });
            },
            deadline);
    });
}

void reset_event() {
    std::lock_guard lk(g_event.m);
    g_event.set = false;
}

// ---- conversions, each one way in and back

enum class Color { Red = 0, Green = 1, Blue = 2 };

struct Point {
    Point(double x_, double y_) : x(x_), y(y_) {}

    double x = 0;
    double y = 0;
    std::string label;

    double norm2() const { return x * x + y * y; }
    void scale(double factor) {
        x *= factor;
        y *= factor;
    }
    const std::string& get_label() const { return label; }
    void set_label(std::string text) { label = std::move(text); }
};

std::string echo_str(std::string v) { return v; }
std::string echo_view(std::string_view v) { return std::string(v); }
Bytes echo_bytes(Bytes v) { return v; }
BytesOnly echo_bytes_only(BytesOnly v) { return v; }
std::int64_t echo_int(std::int64_t v) { return v; }
std::uint64_t echo_uint(std::uint64_t v) { return v; }
std::uint8_t echo_u8(std::uint8_t v) { return v; }
double echo_float(double v) { return v; }
bool echo_bool(bool v) { return v; }
std::optional<std::int64_t> echo_optional(std::optional<std::int64_t> v) { return v; }
std::vector<std::string> echo_list(std::vector<std::string> v) { return v; }
std::map<std::string, std::int64_t> echo_dict(std::map<std::string, std::int64_t> v) { return v; }
Point echo_point(Point v) { return v; }
Color echo_color(Color v) { return v; }
std::filesystem::path echo_path(std::filesystem::path v) { return v; }
void fail(std::string message) { raise(PyExc_ValueError, message); }
// C++ exceptions that are not a Python error set on the way out.
void throw_std(std::string message) { throw std::runtime_error(message); }
void throw_other() { throw 7; }
// ...also from a body that runs without the interpreter lock.
void throw_without_gil(std::string message) {
    without_gil([&] { throw std::runtime_error(message); });
}
int throw_without_gil_interruptible(std::string message) {
    return without_gil([&](Interrupt&) -> int { throw std::runtime_error(message); });
}

// ---- a function bound twice is refused

struct Twice {};
struct ProbeTag {};
bool twice(const Twice&) { return true; }

void bind_twice() {
    Class<Twice>("Twice", nullptr).method<&twice>("one($self)\n--\n\n").method<&twice>("two($self)\n--\n\n");
}

PyTypeObject* define_probe() {
    return Class<ProbeTag>("Probe", "Static helpers of the toolkit tests.")
        .static_method<&sleep_ms>("sleep_ms(ms)\n--\n\n")
        .static_method<&wait_ms>("wait_ms(ms)\n--\n\n")
        .static_method<&set_event>("set_event()\n--\n\n")
        .static_method<&reset_event>("reset_event()\n--\n\n")
        .static_method<&wait_event>("wait_event(timeout_ms)\n--\n\n")
        .static_method<&waiting>("waiting()\n--\n\n")
        .static_method<&echo_str>("echo_str(value)\n--\n\n")
        .static_method<&echo_view>("echo_view(value)\n--\n\n")
        .static_method<&echo_bytes>("echo_bytes(value)\n--\n\n")
        .static_method<&echo_bytes_only>("echo_bytes_only(value)\n--\n\n")
        .static_method<&echo_int>("echo_int(value)\n--\n\n")
        .static_method<&echo_uint>("echo_uint(value)\n--\n\n")
        .static_method<&echo_u8>("echo_u8(value)\n--\n\n")
        .static_method<&echo_float>("echo_float(value)\n--\n\n")
        .static_method<&echo_bool>("echo_bool(value)\n--\n\n")
        .static_method<&echo_optional>("echo_optional(value)\n--\n\n")
        .static_method<&echo_list>("echo_list(value)\n--\n\n")
        .static_method<&echo_dict>("echo_dict(value)\n--\n\n")
        .static_method<&echo_point>("echo_point(value)\n--\n\n")
        .static_method<&echo_color>("echo_color(value)\n--\n\n")
        .static_method<&echo_path>("echo_path(value)\n--\n\n")
        .static_method<&fail>("fail(message)\n--\n\n")
        .static_method<&throw_std>("throw_std(message)\n--\n\n")
        .static_method<&throw_other>("throw_other()\n--\n\n")
        .static_method<&throw_without_gil>("throw_without_gil(message)\n--\n\n")
        .static_method<&throw_without_gil_interruptible>("throw_without_gil_interruptible(message)\n--\n\n")
        .static_method<&bind_twice>("bind_twice()\n--\n\n")
        .finish(/*bind_type=*/false);
}

PyTypeObject* define_point() {
    return Class<Point>("Point", "Point(x, y)\n--\n\nA point with a label.")
        .init<double, double>()
        .property<&Point::x>("x")
        .readonly<&Point::y>("y")
        .property<&Point::get_label, &Point::set_label>("label")
        .method<&Point::norm2>("norm2($self)\n--\n\n")
        .method<&Point::scale>("scale($self, factor)\n--\n\n")
        .getter<&Point::x>("get_x($self)\n--\n\n")
        .setter<&Point::y>("set_y($self, y)\n--\n\n")
        .finish();
}

PyTypeObject* define_color() {
    return Enum<Color>("Color", "Colors.")
        .value("Red", Color::Red)
        .value("Green", Color::Green)
        .value("Blue", Color::Blue)
        .finish();
}

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "_qelt_toolkit_probe", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace qelt::py

PyMODINIT_FUNC PyInit__qelt_toolkit_probe(void) {
    using namespace qelt::py;
    return guarded<PyObject*>(nullptr, []() -> PyObject* {
        Ref module(check(PyModule_Create(&g_def)));
        register_exit_hook();
        set_class_module(g_def.m_name);
        for (PyTypeObject* t : {define_probe(), define_point(), define_color()})
            check(PyModule_AddType(module.get(), t));
        return module.release();
    });
}
