#pragma once

#include <string>
#include <vector>

#include "providers/mime/Bytes.h"

namespace norl::smtp {

// Hands one finished message to a submission server. Throws ProviderError.
class MailSubmitting {
 public:
  virtual ~MailSubmitting() = default;
  virtual void submit(const std::string& from, const std::vector<std::string>& recipients,
                      const mime::Bytes& message, const std::string& username,
                      const std::string& password) = 0;
};

}  // namespace norl::smtp
