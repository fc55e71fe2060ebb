/*
 * Passes boot and shutdown on to an Impl holding all the state; as that Impl can be shared,
 * destruction cancels its timer explicitly.
 */
#include "supervisor.hpp"

#include "supervisor_impl.hpp"

namespace quon::proc {

Supervisor::Supervisor(asio::io_context& ioc, StateStore store, Options options, const logging::Logger& log)
    : impl_(std::make_shared<Impl>(ioc, std::move(store), std::move(options), log)) {}

Supervisor::~Supervisor() {
  impl_->timer.cancel();
}

void Supervisor::boot() {
  impl_->boot();
}

void Supervisor::shutdown(std::function<void()> done) {
  impl_->shutdown(std::move(done));
}

}  // namespace quon::proc
