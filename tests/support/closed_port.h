#pragma once

namespace brackwen::testing {

// A loopback TCP port that is bound but never listens, so connections to it are refused; holding
// it bound keeps any other test's server from taking it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort();

  int port() const { return port_; }

 private:
  // A SOCKET on Windows, a file descriptor elsewhere.
  long long socket_ = -1;
  int port_ = 0;
};

}  // namespace brackwen::testing
