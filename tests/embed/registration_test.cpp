// The registration table over a build that defines only some areas (this
// test binary links the cache and queue bindings alone): a name without a
// type object fails the whole registration instead of being passed over.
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

}  // namespace
}  // namespace qelt::py
