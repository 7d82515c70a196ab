// The client against TLS servers. Linux only: the Windows build has no libssl for the server.
#include <memory>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/loopback_server.h"
#include "support/temp_dir.h"

namespace brackwen::net {
namespace {

using testing::LoopbackServer;

class HttpsClientTest : public ::testing::Test {
 protected:
  // A TLS server on loopback, with a certificate for `subject_alt_name` from a throwaway
  // authority, that answers /hello; `ca_file_` names the authority.
  std::unique_ptr<LoopbackServer> hello_server(const char* name,
                                               const std::string& subject_alt_name) {
    const auto certificates = testing::make_test_certificates(dir_ / name, subject_alt_name);
    ca_file_ = certificates.ca_file;
    auto server = std::make_unique<LoopbackServer>(certificates.server_certificate,
                                                   certificates.server_key);
    server->routes().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello over tls", "text/plain");
    });
    server->start();
    return server;
  }

  testing::TempDir dir_;
  std::filesystem::path ca_file_;
};

TEST_F(HttpsClientTest, VerifiesPeersAgainstTheGivenAuthority) {
  const auto server = hello_server("good", "IP:127.0.0.1");
  HttpClientOptions options;
  options.ca_file = ca_file_;
  auto text = fetch_text_document(server->url("/hello"), options);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello over tls");

  // The system's roots do not know the throwaway authority.
  auto untrusted = fetch_text_document(server->url("/hello"));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
}

TEST_F(HttpsClientTest, RefusesACertificateForAnotherHost) {
  const auto server = hello_server("other", "DNS:elsewhere.test");
  HttpClientOptions options;
  options.ca_file = ca_file_;
  auto text = fetch_text_document(server->url("/hello"), options);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("127.0.0.1"), std::string::npos) << text.error();
}

TEST_F(HttpsClientTest, NeverFollowsARedirectFromHttpsToHttp) {
  LoopbackServer plain;
  plain.routes().Get("/manifest.json", [&](const httplib::Request&, httplib::Response& response) {
    plain.count_request();
    response.set_content("in clear", "application/json");
  });
  plain.start();
  const auto server = hello_server("redirect", "IP:127.0.0.1");
  server->routes().Get("/to-http", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(plain.url("/manifest.json"));
  });
  server->routes().Get("/to-https", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/hello");
  });
  HttpClientOptions options;
  options.ca_file = ca_file_;

  auto refused = fetch_text_document(server->url("/to-http"), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refused a redirect from https to http");
  EXPECT_EQ(plain.request_count(), 0);
  // Redirects within https are followed as before, and plain http is still fetched.
  EXPECT_EQ(fetch_text_document(server->url("/to-https"), options), "hello over tls");
  EXPECT_EQ(fetch_text_document(plain.url("/manifest.json"), options), "in clear");
}

}  // namespace
}  // namespace brackwen::net
