#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <string>

#include "LoopbackServer.h"
#include "TempDir.h"
#include "zubUtil/AlgorithmUtil.h"

// An application directory for the real stand-in host: report.conf names a
// loopback report server that the fixture runs, and VEXIL_APP_DIR points the
// stand-in at the directory.
class StandInApp : public ::testing::Test {
protected:
    static constexpr const char* kPayloadKey = "Qz7&wR4t";

    void SetUp() override
    {
        m_server = std::make_unique<LoopbackServer>();
        WriteSettings(kPayloadKey);
        ::setenv("VEXIL_APP_DIR", m_dir.path().c_str(), 1);
        ::unsetenv("VEXIL_REPORT_CONF");
    }

    void TearDown() override
    {
        m_server.reset();
        ::unsetenv("VEXIL_APP_DIR");
    }

    void WriteSettings(const std::string& key)
    {
        m_dir.write("conf/report.conf", "server = 127.0.0.1:" + std::to_string(m_server->port()) +
                                            "\npayload_key = " + key + "\n");
    }

    const TempDir& dir() const { return m_dir; }
    LoopbackServer& server() { return *m_server; }

    // The plain record of a posted envelope; empty when the body is not an
    // envelope whose data decrypts with the payload key.
    static std::string RecordOfBody(const std::string& body)
    {
        rapidjson::Document envelope;
        envelope.Parse(body.c_str(), body.size());
        if (envelope.HasParseError() || !envelope.IsObject() || !envelope.HasMember("data") ||
            !envelope["data"].IsString()) {
            return {};
        }
        const std::string hex(envelope["data"].GetString(), envelope["data"].GetStringLength());
        std::string cipher;
        std::string plain;
        if (!zub::CAlgorithmUtil::fromHex(hex, cipher) ||
            !zub::CAlgorithmUtil::xxAesDecrypt(kPayloadKey, cipher, plain)) {
            return {};
        }
        return plain;
    }

private:
    TempDir m_dir;
    std::unique_ptr<LoopbackServer> m_server;
};
