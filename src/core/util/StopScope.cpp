/*
 * Keeps one stop token per thread, which a scope replaces when it opens and puts back when it
 * closes.
 */
#include "core/util/StopScope.h"

#include <utility>

namespace norl {
namespace {

thread_local std::stop_token scopedStop;

}  // namespace

StopScope::StopScope(std::stop_token stop) : outer_(std::move(scopedStop)) {
  scopedStop = std::move(stop);
}

StopScope::~StopScope() {
  scopedStop = std::move(outer_);
}

std::stop_token StopScope::current() {
  return scopedStop;
}

}  // namespace norl
