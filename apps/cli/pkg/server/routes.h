// 1. The route table, and the pipeline built from it: admission, then the router.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "httpserver/httpserver.h"

namespace kest::server {

struct Gateway;

// The protocol that a route's clients speak: the shape of the gateway's own errors there, and
// whether the protocol's version and beta headers go upstream.
enum class Family { OpenAI, Anthropic };

// What answers a route.
enum class Serves { Health, Root, Models, Metrics, Cascade };

// Whether a cascade route's query string goes upstream. The chat route's clients have always had
// theirs ignored; the newer routes' clients rely on theirs (Claude Code's "?beta=true").
enum class Query { Forwarded, Dropped };

// What a cascade route answers when no upstream gives what it asks for. Counting tokens is a
// route that several local servers lack; its clients (Claude Code, as it works) want a number,
// and an estimate serves them better than the server's 404.
enum class Fallback { None, TokenEstimate };

struct Route {
  // Matched exactly once the path is canonical and unescaped; "/" also takes every path that no
  // other route has. A cascade route's path is the same at the local server and after the
  // cloud's base.
  std::string_view path;
  Serves serves;
  Family family = Family::OpenAI;
  Query query = Query::Forwarded;
  Fallback fallback = Fallback::None;
};

// The informational routes in the order the router tries them, then every POST route through
// the cascade, chat first; a cascade route's index (in the counts, and in each local server's
// upstreams) is its place among the cascade routes.
inline constexpr Route kRoutes[] = {
    {"/health", Serves::Health},
    {"/", Serves::Root},
    {"/v1/models", Serves::Models},
    {"/metrics", Serves::Metrics},
    {"/v1/chat/completions", Serves::Cascade, Family::OpenAI, Query::Dropped},
    {"/v1/completions", Serves::Cascade},
    {"/v1/embeddings", Serves::Cascade},
    {"/v1/responses", Serves::Cascade},
    {"/v1/messages", Serves::Cascade, Family::Anthropic},
    {"/v1/messages/count_tokens", Serves::Cascade, Family::Anthropic, Query::Forwarded,
     Fallback::TokenEstimate},
};

// The family of a path as it came, before any routing: Anthropic's under its routes' paths.
Family familyOfPath(std::string_view path);

// Whether only this machine can reach a listening host: a loopback address in any spelling (an
// IPv6 one with or without brackets), or a loopback name.
bool listensOnLoopback(std::string_view host);

// The whole pipeline: withHost (when the gateway listens on loopback) around withCORS around
// withKey (when a key is set) around the router.
httpserver::Handler newGateway(std::shared_ptr<const Gateway> gateway);

}  // namespace kest::server
