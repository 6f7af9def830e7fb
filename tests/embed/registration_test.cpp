// The registration table over a build that defines only some areas (this
// test binary links the cache and queue bindings alone): a name without a
// type object fails the whole registration instead of being passed over.
// And the module a class belongs to must be named before the class is made.
#include "py/registration.hpp"

#include <Python.h>
#include <gtest/gtest.h>

#include "interpreter.hpp"

namespace qelt::py {
namespace {

TEST(RegistrationTable, ANameWithoutATypeObjectFailsNamingTheClass) {
    ASSERT_EQ(type_registry().find("QELTAppBuilder"), nullptr);
    ASSERT_NE(type_registry().find("QELTCacheModule"), nullptr);
    Ref module(PyModule_New("qelt"));
    ASSERT_TRUE(module);
    bool failed = false;
    try {
        run_registration_table(module.get());
    } catch (const PyErrorSet&) {
        failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(take_error(), "SystemError: registration of QELTAppBuilder: the class has no type object");
    // The first failure ends the table: nothing was registered.
    EXPECT_FALSE(PyObject_HasAttrString(module.get(), "__all__"));
    EXPECT_FALSE(PyObject_HasAttrString(module.get(), "QELTCacheModule"));
    EXPECT_FALSE(PyObject_HasAttrString(module.get(), "cache"));
}

struct Unowned {};

// A class made before a module entry named its module would report a module
// of the interpreter's choosing: it is refused instead.
TEST(ClassModule, AClassMadeBeforeItsModuleIsNamedIsRefused) {
    set_class_module("");
    bool failed = false;
    try {
        Class<Unowned>("Unowned", nullptr).finish(/*bind_type=*/false);
    } catch (const PyErrorSet&) {
        failed = true;
    }
    set_class_module("qelt");
    EXPECT_TRUE(failed);
    EXPECT_EQ(take_error(), "SystemError: class Unowned made before its module was named");
}

}  // namespace
}  // namespace qelt::py
