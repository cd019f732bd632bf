#include "sdk/enrollment/services.h"

#include "core/rt/block_on.h"
#include "core/rt/task_group.h"
#include "mesh/identity/token_chain.h"
#include "mesh/node/rpc_server.h"
#include "sdk/mesh/typed_rpc.h"
#include "sdk/mesh/veva.h"

namespace vyx::sdk {

using mesh::identity::EntityId;
namespace srv = mesh::node::rpc_server;

std::string JoinFlowError::message() const {
  switch (code) {
    case JoinFlowErrc::InvalidInvite: return "invalid invite string: " + invite.message();
    case JoinFlowErrc::NoIdentity: return "this mesh has no device identity to enroll (build it with an identity)";
    case JoinFlowErrc::PublicOnly: return mesh::identity::message(mesh::identity::TokenError::ReadOnly);
    case JoinFlowErrc::Transport: return "enrollment transport failed: " + detail;
    case JoinFlowErrc::Join: return join.message();
  }
  return detail;
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

Bytes refuse(const EnrollmentError& e) { return JoinOutcome::rejected(e).to_bytes(); }
Bytes refuse(const OperatorError& e) { return JoinOutcome::rejected(e.reject_code(), e.message()).to_bytes(); }
Bytes refuse(EnrollmentErrc c) { return refuse(EnrollmentError::of(c)); }

// The identity that signs a device's requests, or why there is none.
std::expected<Identity, JoinFlowError> signer_of(const Veva& veva) {
  if (!veva.identity()) return std::unexpected(JoinFlowError{JoinFlowErrc::NoIdentity});
  if (veva.identity()->keypair()->is_read_only()) return std::unexpected(JoinFlowError{JoinFlowErrc::PublicOnly});
  return *veva.identity();
}

// One exchange with the operator: the request record out on `service`, the outcome accepted
// as a grant from `root` to `device`.
rt::awaitable<std::expected<DelegationChain, JoinFlowError>> exchange(const Veva& veva, std::uint64_t node_id,
                                                                      std::string_view service, const Bytes& request,
                                                                      const EntityId& device, const EntityId& root,
                                                                      std::chrono::milliseconds deadline) {
  Veva::CallOptions options;
  options.deadline = Veva::CallOptions::deadline_in(deadline);
  auto reply = co_await veva.call_typed<Bytes>(node_id, std::string(service), request, std::move(options),
                                               mesh_rpc::Codec(mesh_rpc::Codec::Json));
  if (!reply) co_return std::unexpected(JoinFlowError::transport("call: " + mesh::rpc::message(reply.error())));
  auto outcome = JoinOutcome::from_bytes(*reply);
  if (!outcome) co_return std::unexpected(JoinFlowError{JoinFlowErrc::Join, {}, {EnrollmentErrc::MalformedInvite, {}}, outcome.error()});
  auto chain = outcome->into_chain(device, root);
  if (!chain) co_return std::unexpected(JoinFlowError{JoinFlowErrc::Join, {}, {EnrollmentErrc::MalformedInvite, {}}, chain.error()});
  co_return std::move(*chain);
}

// A typed service whose function blocks: approvals and renewals take the inventory's lock and
// flush its file and folder. Each request runs on a thread of the blocking pool, started as
// the request is accepted, and the call is answered from that thread: no runtime worker waits
// on the disk meanwhile, and no turn of a worker stands between the approval and its answer.
// Without a free place among the service's blocking jobs a call runs as a task, as any
// typed call does.
class BlockingTypedService final : public mesh::rpc::RpcHandler {
 public:
  BlockingTypedService(std::shared_ptr<mesh::rpc::RpcHandler> typed, rt::Handle runtime)
      : typed_(std::move(typed)), runtime_(runtime), jobs_(std::move(runtime)) {}

  std::optional<mesh::rpc::SelfAnswered> prepare(mesh::rpc::RpcContext& ctx, const rt::Handle&) override {
    if (!ctx.early_reply || jobs_.stop_requested()) return std::nullopt;
    mesh::rpc::BlockingWorkLimit::Place place;
    if (ctx.blocking) {
      place = mesh::rpc::BlockingWorkLimit::try_take(ctx.blocking);
      if (!place) return std::nullopt;
    }
    auto early = ctx.early_reply;
    jobs_.spawn_blocking([typed = typed_, runtime = runtime_, ctx = std::move(ctx), early = std::move(early),
                                place = std::move(place)]() mutable {
      mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload> result =
          std::unexpected(mesh::rpc::RpcHandlerError::internal("enrollment handler failed"));
      try {
        // The typed function never waits: the task runs to its end on this thread. Answered
        // once the task is done, so that the response leaves from this blocking thread itself.
        result = rt::run_here(runtime, typed->call(std::move(ctx)));
      } catch (const std::exception& e) {
        result = std::unexpected(mesh::rpc::RpcHandlerError::internal(e.what()));
      } catch (...) {
      }
      (void)early->answer(std::move(result));
    });
    return mesh::rpc::SelfAnswered{std::nullopt, mesh::rpc::RpcHandlerError::internal({})};
  }

  rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext ctx) override {
    return typed_->call(std::move(ctx));
  }

 private:
  std::shared_ptr<mesh::rpc::RpcHandler> typed_;
  rt::Handle runtime_;
  rt::TaskGroup jobs_;
};

// How long a served approval or renewal waits for the inventory's lock: another process (an
// operator's own script, stopped or slow) may hold it for any time, and past the device's wait
// an admission would reach nobody while it spent the invite. Refused sooner, the nonce is
// released and the device may try the same invite again.
constexpr std::chrono::milliseconds kServedLockWait = Veva::kEnrollmentCallDeadline / 2;

std::shared_ptr<mesh::rpc::RpcHandler> blocking_service(const mesh::node::MeshNode& node,
                                                       std::function<Bytes(Bytes)> fn) {
  auto typed = std::make_shared<mesh_rpc::TypedRpcHandler<Bytes, Bytes>>(
      [fn = std::move(fn)](Bytes request) -> rt::awaitable<Bytes> { co_return fn(std::move(request)); },
      mesh_rpc::Codec(mesh_rpc::Codec::Json));
  return std::make_shared<BlockingTypedService>(std::move(typed), node.runtime());
}

}  // namespace

Bytes renewal_outcome(const OperatorEnrollment& op, ByteView bytes, std::uint64_t grant_ttl, std::uint8_t max_depth,
                      mesh::identity::UnixSecondsFn now_fn) {
  auto request = RenewalRequest::from_bytes(bytes);
  if (!request) return refuse(request.error());
  // Through the trusted-file reader: a store another user could write refuses every renewal.
  mesh::identity::RevocationRegistry floors;
  auto store = RevocationStore::load(op.revocation_path());
  if (!store) return refuse(OperatorError::of(std::move(store.error())));
  store->apply_to(floors);
  auto devices = DeviceRegistry::load(op.registry_path());
  if (!devices) return refuse(OperatorError::of(std::move(devices.error())));
  auto known = devices->find(request->device);
  if (known == devices->end()) return refuse(EnrollmentErrc::NotRenewable);
  if (request->root != op.root_id()) return refuse(EnrollmentErrc::WrongRoot);
  if (!request->verify_self_signature()) return refuse(EnrollmentErrc::BadSignature);
  const std::uint64_t now = now_fn();
  if (saturating_add(request->issued_at, kRenewalBehind) < now || saturating_add(now, kRenewalAhead) < request->issued_at) {
    return refuse(EnrollmentErrc::StaleRenewal);
  }
  if (floors.floor(request->device) != 0) return refuse(EnrollmentErrc::NotRenewable);
  auto chain = mesh::identity::TokenChain::from_bytes(request->chain);
  if (!chain) return refuse(EnrollmentError::of(EnrollmentErrc::MalformedRequest, "chain"));
  if (chain->tokens().size() != 1) return refuse(EnrollmentErrc::NotRenewable);
  const DelegationChain held(std::move(*chain));
  if (!held.verify(request->device, op.root_id(), floors, std::chrono::seconds(0), now_fn)) {
    return refuse(EnrollmentErrc::NotRenewable);
  }
  const auto lifetime = std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(grant_ttl, mesh::identity::kMaxTokenLifetimeSecs + 1)));
  auto fresh = DelegationChain::derive_device(op.root(), request->device, lifetime, max_depth);
  if (!fresh) return refuse(EnrollmentError::of_token(fresh.error()));
  auto recorded =
      op.record_carried_forward(DeviceRecord{request->device, known->second.name, known->second.tags, now_fn(), std::nullopt},
                                kServedLockWait);
  if (!recorded) return refuse(recorded.error());
  return JoinOutcome::admitted(*fresh).to_bytes();
}

rt::awaitable<std::expected<DelegationChain, JoinFlowError>> Veva::join(std::string_view invite_text, std::string name,
                                                                        std::vector<std::string> tags,
                                                                        std::chrono::milliseconds deadline) const {
  auto invite = InviteToken::decode(invite_text);
  if (!invite) co_return std::unexpected(JoinFlowError{JoinFlowErrc::InvalidInvite, {}, std::move(invite.error())});
  auto signer = signer_of(*this);
  if (!signer) co_return std::unexpected(std::move(signer.error()));
  auto rendezvous = Rendezvous::decode(invite->rendezvous);
  if (!rendezvous) co_return std::unexpected(JoinFlowError::transport("malformed rendezvous locator"));
  // The request is signed on a blocking thread while the handshake waits for the operator's
  // answer; should that job not run (the runtime stopping), it is signed here after all.
  auto signing = node_->runtime().spawn_blocking(
      [device = *signer, name, tags, token = *invite] { return JoinRequest::create(device, name, tags, token); });
  auto connected = co_await connect_via(rendezvous->address, rendezvous->static_key, rendezvous->node_id);
  auto signed_ahead = co_await signing.result();
  if (!connected) co_return std::unexpected(JoinFlowError::transport("connect: " + connected.error().message()));
  auto request = signed_ahead ? std::move(*signed_ahead)
                              : JoinRequest::create(*signer, std::move(name), std::move(tags), *invite);
  if (!request) co_return std::unexpected(JoinFlowError{JoinFlowErrc::PublicOnly});
  co_return co_await exchange(*this, rendezvous->node_id, kEnrollService, request->to_bytes(), request->device, invite->root,
                             deadline);
}

rt::awaitable<std::expected<DelegationChain, JoinFlowError>> Veva::renew(std::string_view rendezvous_text,
                                                                         const DelegationChain& held,
                                                                         mesh::identity::UnixSecondsFn now,
                                                                         std::chrono::milliseconds deadline) const {
  auto signer = signer_of(*this);
  if (!signer) co_return std::unexpected(std::move(signer.error()));
  auto rendezvous = Rendezvous::decode(rendezvous_text);
  if (!rendezvous) co_return std::unexpected(JoinFlowError::transport("malformed rendezvous locator"));
  // A failed session attempt is not the end: the call says whether the operator is reachable.
  (void)co_await connect_via(rendezvous->address, rendezvous->static_key, rendezvous->node_id);
  auto request = RenewalRequest::create(*signer, held, now());
  if (!request) co_return std::unexpected(JoinFlowError{JoinFlowErrc::PublicOnly});
  co_return co_await exchange(*this, rendezvous->node_id, kRenewService, request->to_bytes(), request->device, held.root(),
                             deadline);
}

std::expected<srv::ServeHandle, mesh::rpc::ServeError> Veva::serve_renewal_auto(std::shared_ptr<OperatorEnrollment> op,
                                                                               std::uint64_t grant_ttl, std::uint8_t max_depth,
                                                                               mesh::identity::UnixSecondsFn now) const {
  auto handler = blocking_service(*node_, [op = std::move(op), grant_ttl, max_depth, now](Bytes request) {
    return renewal_outcome(*op, request, grant_ttl, max_depth, now);
  });
  return mesh::node::MeshNode::serve_rpc_unary_impl(node_, kRenewService, handler, srv::ServeAccess::make_public());
}

std::expected<Veva::EnrollmentServeHandles, mesh::rpc::ServeError> Veva::serve_enrollment_auto(
    std::shared_ptr<OperatorEnrollment> op, std::uint64_t grant_ttl, std::uint8_t max_depth,
    mesh::identity::UnixSecondsFn now) const {
  auto handler = blocking_service(*node_, [op, grant_ttl, max_depth](Bytes request) {
    return op->handle_join_request(request, grant_ttl, max_depth, kServedLockWait);
  });
  auto enroll = mesh::node::MeshNode::serve_rpc_unary_impl(node_, kEnrollService, handler, srv::ServeAccess::make_public());
  if (!enroll) return std::unexpected(std::move(enroll.error()));
  // Should the renewal service fail to start, dropping `enroll` stops enrollment again.
  auto renew = serve_renewal_auto(std::move(op), grant_ttl, max_depth, now);
  if (!renew) return std::unexpected(std::move(renew.error()));
  return EnrollmentServeHandles{std::move(*enroll), std::move(*renew)};
}

}  // namespace vyx::sdk
