// The stubs of the libraries bound on first use: the call that binds a
// group arrives with its arguments intact, floating-point ones included.
#include <cairo.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "runtime/platform/libraries.h"

namespace {

// The first call into the group of cairo: a pointer and six doubles, all
// passed in registers that the binder must keep across dlopen.
TEST(LibraryStubs, FirstCallKeepsItsArguments) {
  cairo_matrix_t m;
  cairo_matrix_init(&m, 1.5, -2.25, 3.0, 4.125, -5.5, 6.75);
  EXPECT_EQ(m.xx, 1.5);
  EXPECT_EQ(m.yx, -2.25);
  EXPECT_EQ(m.xy, 3.0);
  EXPECT_EQ(m.yy, 4.125);
  EXPECT_EQ(m.x0, -5.5);
  EXPECT_EQ(m.y0, 6.75);
  EXPECT_EQ(kiv::platform::bind_libraries(kiv::platform::LibraryGroup::gui), nullptr);
}

// A pointer to a stubbed function is called like the function, before
// and after its group is bound.
TEST(LibraryStubs, FunctionPointersGoThroughTheStubs) {
  EVP_MD_CTX* (*make)() = EVP_MD_CTX_new;
  void (*drop)(EVP_MD_CTX*) = EVP_MD_CTX_free;
  EVP_MD_CTX* context = make();
  ASSERT_NE(context, nullptr);
  drop(context);
  EXPECT_EQ(kiv::platform::bind_libraries(kiv::platform::LibraryGroup::digest), nullptr);
  drop(make());
}

}  // namespace
