/*
 * Reserves a loopback TCP port by binding a socket to it and keeping that socket open until the
 * object is destroyed. The constructor either records a bound port or throws.
 */
#include "support/closed_port.h"

#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace brackwen::testing {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
using AddressLength = int;
constexpr Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket socket) { ::closesocket(socket); }
#else
using Socket = int;
using AddressLength = socklen_t;
constexpr Socket kNoSocket = -1;
void close_socket(Socket socket) { ::close(socket); }
#endif

}  // namespace

ClosedPort::ClosedPort() {
#ifdef _WIN32
  WSADATA data;
  // Winsock refuses socket calls until this has succeeded in the process.
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
#endif
  const Socket socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket == kNoSocket) throw std::runtime_error("could not create a socket");
  socket_ = static_cast<long long>(socket);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  AddressLength length = sizeof address;
  // sin_port is still zero here, which makes bind choose a free port; getsockname then writes the
  // chosen one back into address.
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close_socket(socket);
    throw std::runtime_error("could not bind a loopback port");
  }
  // The port is stored in network byte order, so it is converted before use as a number.
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
  close_socket(static_cast<Socket>(socket_));
#ifdef _WIN32
  ::WSACleanup();
#endif
}

}  // namespace brackwen::testing
