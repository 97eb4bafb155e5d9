#pragma once

#include <gtest/gtest.h>

#include <string>

#include "FakeHost.h"
#include "TempDir.h"

// Base fixture of the contract tests: a fresh application directory with a
// report settings file, the fake host reset to its defaults.
class ContractTest : public ::testing::Test {
protected:
    static constexpr const char* kServer = "127.0.0.1:18080";
    static constexpr const char* kPayloadKey = "K3y!pa55";
    static constexpr const char* kUrl = "http://127.0.0.1:18080/update";

    void SetUp() override;
    void TearDown() override;

    // Rewrites <appDir>/conf/report.conf.
    void WriteReportSettings(const std::string& text);

    const std::string& appDir() const { return m_appDir.path(); }
    const TempDir& dir() const { return m_appDir; }

    // The record inside an envelope, opened with the fake cipher.
    // Fails the test when the envelope is not {"version":1,"data":hex}.
    static std::string RecordOf(const std::string& envelope);
    // The body of the index-th HttpPost call.
    static std::string PostedBody(size_t index = 0);
    static std::string PostedRecord(size_t index = 0);

private:
    TempDir m_appDir;
};
