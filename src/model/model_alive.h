#pragma once
// Callbacks that may outlive the model hold a weak handle to it and reach the
// model only through this check.
#include <memory>

namespace pelorin {

class CastModel;

// The model behind the handle, or null once it is gone.
inline CastModel* alive(const std::weak_ptr<CastModel*>& model) {
  auto held = model.lock();
  return held ? *held : nullptr;
}

}  // namespace pelorin
