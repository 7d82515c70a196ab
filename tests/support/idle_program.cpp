// A stand-in for a running game: it only waits, for the number of seconds its argument gives
// (30 without one), and ends.
#include <chrono>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 30;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}
