// The client against TLS servers. Linux only: the Windows build has no libssl for the server.
#include <gtest/gtest.h>

#include "manifest/http_client.h"
#include "manifest/loopback_server.h"
#include "support/temp_dir.h"

namespace brackwen::manifest {
namespace {

using testing::LoopbackServer;

class HttpsClientTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(HttpsClientTest, VerifiesPeersAgainstTheGivenAuthority) {
  const auto trusted = testing::make_test_certificates(dir_ / "good", "IP:127.0.0.1");
  LoopbackServer server(trusted.server_certificate, trusted.server_key);
  server.routes().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hello over tls", "text/plain");
  });
  server.start();

  HttpClientOptions options;
  options.ca_file = trusted.ca_file;
  auto text = fetch_text_document(server.url("/hello"), options);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello over tls");

  // The system's roots do not know the throwaway authority.
  auto untrusted = fetch_text_document(server.url("/hello"));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
}

TEST_F(HttpsClientTest, RefusesACertificateForAnotherHost) {
  const auto other = testing::make_test_certificates(dir_ / "other", "DNS:elsewhere.test");
  LoopbackServer server(other.server_certificate, other.server_key);
  server.routes().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hello over tls", "text/plain");
  });
  server.start();

  HttpClientOptions options;
  options.ca_file = other.ca_file;
  auto text = fetch_text_document(server.url("/hello"), options);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("127.0.0.1"), std::string::npos) << text.error();
}

}  // namespace
}  // namespace brackwen::manifest
