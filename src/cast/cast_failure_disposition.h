#pragma once

namespace pelorin {

// What a session failure asks of the session model.
enum class CastFailureDisposition {
  retry,  // keep the request for an automatic reconnection
  end,    // drop the request
};

}  // namespace pelorin
