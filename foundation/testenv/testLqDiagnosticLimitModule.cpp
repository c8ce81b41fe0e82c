// A limited site in a module that is unloaded: its exit handler, which the
// expansion registered in the module's own code, runs at the unload, posts
// the summary if the host asked for it and takes the site off the
// registry, so that later summaries never reach into the unloaded module.

#include "foundation/captureSink.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"
#include "foundation/testenv/reportCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <dlfcn.h>

namespace {

LqDiagnosticMgr& Mgr()
{
    return LqDiagnosticMgr::GetInstance();
}

// The module, loaded from construction to Unload().
class Module {
public:
    Module() : _handle(dlopen(LQ_TEST_LIMIT_MODULE, RTLD_NOW | RTLD_LOCAL))
    {
        if (!_handle) {
            ADD_FAILURE() << dlerror();
            return;
        }
        _post = reinterpret_cast<void (*)(int)>(dlsym(_handle, "LqTestPostFromModule"));
        if (!_post) {
            ADD_FAILURE() << dlerror();
        }
    }

    ~Module() { Unload(); }

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    void Post(int posts)
    {
        if (_post) {
            _post(posts);
        }
    }

    // Unloads the module; returns whether it is gone from the process.
    bool Unload()
    {
        if (_handle) {
            dlclose(_handle);
            _handle = nullptr;
            _post = nullptr;
        }
        void* const again = dlopen(LQ_TEST_LIMIT_MODULE, RTLD_NOW | RTLD_NOLOAD);
        if (again) {
            dlclose(again);
        }
        return again == nullptr;
    }

private:
    void* _handle;
    void (*_post)(int) = nullptr;
};

class LqDiagnosticLimitModuleTest : public ::testing::Test {
protected:
    LqDiagnosticLimitModuleTest()
    {
        Mgr().PostSuppressedCounts();
        capture.sink.Clear();
    }

    ~LqDiagnosticLimitModuleTest() override { Mgr().SetPostSuppressedCountsAtExit(false); }

    ReportCapture capture;
};

bool EndsWith(const char* text, const char* end)
{
    const std::size_t size = std::strlen(text);
    const std::size_t endSize = std::strlen(end);
    return size >= endSize && std::strcmp(text + size - endSize, end) == 0;
}

TEST_F(LqDiagnosticLimitModuleTest, UnloadPostsTheSummaryWhenTheHostAsks)
{
    Mgr().SetPostSuppressedCountsAtExit(true);
    Module module;
    module.Post(5);
    ASSERT_EQ(capture.sink.GetCount(), 1u);
    EXPECT_TRUE(module.Unload());
    ASSERT_EQ(capture.sink.GetCount(), 2u);
    const LqDiagnostic& summary = capture.sink.Get(1);
    EXPECT_TRUE(summary.IsSummary());
    EXPECT_EQ(summary.GetSuppressedCount(), 4u);
    EXPECT_EQ(summary.GetMessage(), "from the module %d");
    EXPECT_TRUE(EndsWith(summary.GetFile(), "diagnosticLimitModule.cpp")) << summary.GetFile();
    EXPECT_STREQ(summary.GetFunction(), "LqTestPostFromModule");
    // The site left with its module: nothing reaches into it.
    EXPECT_EQ(Mgr().PostSuppressedCounts(), 0u);
}

TEST_F(LqDiagnosticLimitModuleTest, UnloadedSiteIsForgottenAndALoadedOneSummarised)
{
    {
        Module module;
        module.Post(5);
        EXPECT_TRUE(module.Unload());
    }
    EXPECT_EQ(capture.sink.GetCount(), 1u); // no summary at the unload
    EXPECT_EQ(Mgr().PostSuppressedCounts(), 0u);

    // Loaded again, the module's site starts anew; its summary, posted
    // while it is loaded, keeps copies of its texts.
    capture.sink.Clear();
    Module module;
    module.Post(3);
    EXPECT_EQ(Mgr().PostSuppressedCounts(), 1u);
    EXPECT_TRUE(module.Unload());
    ASSERT_EQ(capture.sink.GetCount(), 2u);
    EXPECT_EQ(capture.sink.Get(0).GetMessage(), "from the module 0");
    EXPECT_EQ(capture.sink.Get(1).GetSuppressedCount(), 2u);
    EXPECT_EQ(capture.sink.Get(1).GetMessage(), "from the module %d");
}

} // namespace
