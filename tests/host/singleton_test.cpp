/*
 * Checks that a singleton is one object for both the test program and a shared library loaded at
 * run time. Each test looks up functions of the probe library by name, calls them and compares the
 * pointers they return with what CSingleton yields in the program. Instances and reference counts
 * are static and can outlast a test, so the configuration tests compare counts with a value read
 * beforehand.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "TempDir.h"
#include "vexilCommon/Config.h"
#include "vexilCommon/Monitor.h"

namespace {

struct CloseLibrary {
    void operator()(void* library) const { dlclose(library); }
};

// The probe library, a second shared object that uses the singletons.
class Probe {
public:
    // RTLD_NOW binds the library's undefined functions at load, so a missing one fails here and
    // not at its first call.
    Probe() : m_library(dlopen(VEXIL_SINGLETON_PROBE, RTLD_NOW | RTLD_LOCAL))
    {
        EXPECT_TRUE(m_library) << dlerror();
    }
    template <class Function>
    Function* get(const char* name) const
    {
        // A library that failed to load and an unknown name both give null, so callers assert
        // before calling. The pointer is usable only while this Probe lives.
        return m_library ? reinterpret_cast<Function*>(dlsym(m_library.get(), name)) : nullptr;
    }

private:
    std::unique_ptr<void, CloseLibrary> m_library;
};

class SingletonTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("VEXIL_AGENT_CONF", m_dir.file("agent.conf").c_str(), 1); }
    void TearDown() override { unsetenv("VEXIL_AGENT_CONF"); }

private:
    TempDir m_dir;
};

TEST_F(SingletonTest, ProgramAndLoadedLibraryShareTheConfiguration)
{
    CConfig* const created = CSingleton<CConfig>::NewInstance();
    ASSERT_NE(created, nullptr);
    // Read after the first creation: if it is 1 here, the library's NewInstance must make it 2,
    // and the GetInstance calls must add nothing.
    const int32_t references = CSingleton<CConfig>::m_nRef;

    const Probe probe;
    auto* instance = probe.get<CConfig*()>("ProbeConfigInstance");
    auto* newInstance = probe.get<CConfig*()>("ProbeNewConfig");
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(newInstance, nullptr);
    EXPECT_EQ(instance(), created);
    EXPECT_EQ(newInstance(), created) << "a second NewInstance creates nothing";
    EXPECT_EQ(CSingleton<CConfig>::m_nRef, references + 1);
    EXPECT_EQ(CSingleton<CConfig>::GetInstance(), created);
}

TEST_F(SingletonTest, LibraryCreatesWhatTheProgramThenSees)
{
    // Each test runs in a process of its own under ctest; run alone, the
    // object of another test may already exist.
    CConfig* const before = CSingleton<CConfig>::GetInstance();
    const int32_t references = CSingleton<CConfig>::m_nRef;

    const Probe probe;
    auto* newInstance = probe.get<CConfig*()>("ProbeNewConfig");
    ASSERT_NE(newInstance, nullptr);
    CConfig* const created = newInstance();
    ASSERT_NE(created, nullptr);
    if (before != nullptr) {
        EXPECT_EQ(created, before);
    }
    EXPECT_EQ(CSingleton<CConfig>::GetInstance(), created);
    EXPECT_EQ(CSingleton<CConfig>::m_nRef, references + 1);
    EXPECT_EQ(CSingleton<CConfig>::NewInstance(), created);
    EXPECT_EQ(CSingleton<CConfig>::m_nRef, references + 2);
}

TEST_F(SingletonTest, GetInstanceCreatesNothing)
{
    EXPECT_EQ(CSingleton<CMonitor>::GetInstance(), nullptr);
    const Probe probe;
    auto* monitor = probe.get<CMonitor*()>("ProbeMonitorInstance");
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor(), nullptr);
    EXPECT_EQ(CSingleton<CMonitor>::GetInstance(), nullptr);

    // Set by hand, bypassing NewInstance, so the library can return this object only by reading
    // the same static pointer. It is reset after the delete so that no dangling pointer stays
    // behind.
    CSingleton<CMonitor>::m_pInstance = new CMonitor();
    EXPECT_EQ(monitor(), CSingleton<CMonitor>::m_pInstance);
    delete CSingleton<CMonitor>::m_pInstance;
    CSingleton<CMonitor>::m_pInstance = nullptr;
}

}  // namespace
