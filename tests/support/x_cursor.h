#pragma once
// A pointer image of known pixels for tests on a test X server: a client of
// its own makes a two-colour bitmap cursor and sets it on the root window.
// The client stays connected, so the cursor stays alive and readable.
#include <cstdint>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace pelorin::testing {

class XCursorClient {
 public:
  explicit XCursorClient(const std::string& display);
  ~XCursorClient();
  XCursorClient(const XCursorClient&) = delete;
  XCursorClient& operator=(const XCursorClient&) = delete;

  bool connected() const;
  // `rows` of '#' (black), '.' (white) and ' ' (transparent), all of one
  // length up to 32. Returns once the server has applied it.
  bool setRootCursor(const std::vector<std::string>& rows, int hotX, int hotY);
  // The premultiplied ARGB the server reports for such rows.
  static std::vector<std::uint32_t> expectedPixels(const std::vector<std::string>& rows);

 private:
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t cursor_ = 0;
};

}  // namespace pelorin::testing
