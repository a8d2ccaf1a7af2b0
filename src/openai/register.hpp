#pragma once
// The OpenAI-compatible routes over the text model loaded through /load: /v1/models, /v1/chat/completions and
// /v1/completions, streamed or whole, with OpenAI's error answers. With [openai] api_key set in the service
// settings, they want "Authorization: Bearer <that key>".

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::openai {

void register_openai(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::openai
