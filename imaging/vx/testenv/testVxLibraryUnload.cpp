// Loads the rendering library with dlopen, uses it and the foundation it
// brings along, unloads it with dlclose, and checks that both libraries have
// left the process: nothing they export pins them in memory (a GNU_UNIQUE
// symbol would).
//
// The test links neither library. It takes types and inline functions from
// their headers and finds the functions it calls with dlsym.

#include "foundation/callContext.h"
#include "foundation/token.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Itanium C++ ABI names of the functions called through dlsym.
constexpr char GetBuiltinPrimvarNamesSymbol[] = "_ZN11VxInstancer22GetBuiltinPrimvarNamesEv";
constexpr char PostWarningHelperSymbol[] = "_Z20Lq_PostWarningHelperRK13LqCallContextPKcz";

using GetBuiltinPrimvarNamesFunction = const std::vector<LqToken>& (*)();
using PostWarningHelperFunction = void (*)(const LqCallContext&, const char*, ...);

// True while the library of that path or soname is loaded. The reference
// that RTLD_NOLOAD takes on a loaded library is given back.
bool IsLoaded(const char* name)
{
    void* const handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
        return false;
    }
    dlclose(handle);
    return true;
}

TEST(LibraryUnload, DlcloseUnloadsTheRenderingLibraryAndTheFoundation)
{
    ASSERT_FALSE(IsLoaded(VX_LIBRARY)) << "loaded before dlopen: is it linked?";
    ASSERT_FALSE(IsLoaded(LQ_FOUNDATION_SONAME)) << "loaded before dlopen: is it linked?";

    void* const vx = dlopen(VX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(vx, nullptr) << dlerror();
    EXPECT_TRUE(IsLoaded(VX_LIBRARY));
    EXPECT_TRUE(IsLoaded(LQ_FOUNDATION_SONAME));

    // Lookups through the handle search libvx and then its dependencies.
    const auto getNames =
        reinterpret_cast<GetBuiltinPrimvarNamesFunction>(dlsym(vx, GetBuiltinPrimvarNamesSymbol));
    ASSERT_NE(getNames, nullptr) << dlerror();
    const auto postWarning =
        reinterpret_cast<PostWarningHelperFunction>(dlsym(vx, PostWarningHelperSymbol));
    ASSERT_NE(postWarning, nullptr) << dlerror();

    // Interns the token set in the foundation's registry, on a thread that
    // outlives the libraries: what they keep for the thread (its reader's
    // slot) is not given back through their code once they are gone.
    std::atomic<bool> interned{false}, unloaded{false};
    std::thread outliving([&] {
        getNames();
        interned = true;
        while (!unloaded.load()) {
            std::this_thread::yield();
        }
    });
    while (!interned.load()) {
        std::this_thread::yield();
    }
    const std::vector<LqToken>& names = getNames();
    EXPECT_EQ(names.size(), 4u);
    if (names.size() == 4) {
        EXPECT_STREQ(names[0].GetText(), "translate");
        EXPECT_STREQ(names[3].GetText(), "instanceTransform");
    }

    // Posts a warning: its message formatted by vsnprintf, its report line
    // built and written by the standard error sink.
    testing::internal::CaptureStderr();
    postWarning(LQ_CALL_CONTEXT, "unload %d", 1);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find(": warning: unload 1"), std::string::npos) << report;

    EXPECT_EQ(dlclose(vx), 0) << dlerror();
    EXPECT_FALSE(IsLoaded(VX_LIBRARY)) << "libvx stayed loaded after dlclose";
    EXPECT_FALSE(IsLoaded(LQ_FOUNDATION_SONAME))
        << "liblqFoundation stayed loaded after libvx's dlclose";
    unloaded = true;
    outliving.join(); // the thread's exit runs no code of the libraries
}

} // namespace
