#pragma once
// HTML mail from the system's one mail account (settings section `mail`)
// over SMTP: implicit TLS on port 465; on other ports STARTTLS, which only a
// loopback server may decline. Each call sends one message over its own
// connection; nothing is queued or retried. A failure is logged at INF and
// returned; passwords never reach a log line.
#include <string>
#include <vector>

#include "utils/status.h"

namespace korvane::tools {

// Signs in with the setting `password`.
Status SendMail(const std::vector<std::string>& mailTo, const std::string& subject, const std::string& body);

// Signs in with the setting `attach_password`, and attaches the bytes of
// AttachmentBody as a file named AttachmentTitle; no attachment when the
// title is empty.
Status SendMailV2(const std::vector<std::string>& mailTo, const std::string& subject, const std::string& body,
                  const std::string& AttachmentTitle, const std::string& AttachmentBody);

}  // namespace korvane::tools
