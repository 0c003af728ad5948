// The kinds of problem the service answers with: one line each, the one place a kind's
// status, name and title are written. An answer names its kind in `type` as
// /problems/<name>; a client branches on that, never on the text of `detail`.
#pragma once

#include <cstddef>
#include <iterator>

namespace ecrlinkd {

// Numbers the ways a request or a call can fail, so that each value is also the index of its row
// in ProblemTypes. The values count up from 0 with no gaps, and TypeOf turns one straight into an
// array position. A new kind therefore needs its row at the same place in the table, and one added
// after CallNotRun must also take CallNotRun's place in InEnumOrder, which measures the table by
// the last enumerator.
enum class Problem {
    // the HTTP edge: refused before a route reads the request
    MalformedRequest,
    Unauthorized,
    OriginNotAllowed,
    NotFound,
    MethodNotAllowed,
    BodyTooLarge,
    UnsupportedMediaType,
    MisdirectedRequest,
    HeadersTooLarge,
    InternalError,
    MethodNotImplemented,
    // what a route refuses
    InvalidBody,
    InvalidQuery,
    InvalidIdempotencyKey,
    InvalidArguments,
    InvalidResolution,
    UnknownRegister,
    UnknownBatch,
    UnknownCall,
    NoProfile,
    IdempotencyKeyReused,
    // Differs from IdempotencyKeyReused in what a client can do: this 409 ends when the first
    // request does, while the 422 means the key already belongs to a different request.
    IdempotencyKeyInUse,
    RegisterHeld,
    RegisterNotOffline,
    BatchNotInDoubt,
    BatchCannotContinue,
    RegisterUnavailable,
    QueueFull,
    JournalUnavailable,
    TooManyEventStreams,
    // a call's end
    CallRefused,
    // The ends of a call differ in whether the register may have acted. This one and CallFailed
    // say that the call did not run; CallInDoubt and CallInterrupted leave that open, so repeating
    // such a call could run it twice.
    CallRefusedByLibrary,
    CallFailed,
    CallInDoubt,
    CallInterrupted,
    CallNotRun,
};

// One row of the table. Name and Title point at string literals, so they stay valid for the whole
// run and nobody frees them.
struct ProblemType {
    // Repeats the row's own index so that InEnumOrder can compare the two; TypeOf does not read
    // it.
    Problem Kind;
    // The HTTP status. Several kinds share one, as RegisterHeld and CallNotRun share 409, so a
    // status alone does not identify a kind.
    int Status;
    const char* Name;
    const char* Title;
};

// Rows follow the enum's order: Unauthorized is 1 and has row 1. Being inline, the table is one
// object for all the sources that include this header.
inline constexpr ProblemType ProblemTypes[] = {
    {Problem::MalformedRequest, 400, "malformed-request", "The request is not well-formed HTTP"},
    {Problem::Unauthorized, 401, "unauthorized", "A bearer token is missing or wrong"},
    {Problem::OriginNotAllowed, 403, "origin-not-allowed", "The request's Origin is not allowed"},
    {Problem::NotFound, 404, "not-found", "No such resource"},
    {Problem::MethodNotAllowed, 405, "method-not-allowed", "The resource does not serve this method"},
    {Problem::BodyTooLarge, 413, "body-too-large", "The request body is over the limit"},
    {Problem::UnsupportedMediaType, 415, "unsupported-media-type", "The request body is not plain JSON"},
    {Problem::MisdirectedRequest, 421, "misdirected-request", "The Host does not name this service"},
    {Problem::HeadersTooLarge, 431, "headers-too-large", "The request's headers are over the limit"},
    {Problem::InternalError, 500, "internal-error", "Internal error"},
    {Problem::MethodNotImplemented, 501, "method-not-implemented", "The service does not know this method"},
    {Problem::InvalidBody, 400, "invalid-body", "The request body is not what the route takes"},
    {Problem::InvalidQuery, 400, "invalid-query", "A query parameter is not what the route takes"},
    {Problem::InvalidIdempotencyKey, 400, "invalid-idempotency-key", "The Idempotency-Key is not well-formed"},
    {Problem::InvalidArguments, 400, "invalid-arguments", "The call's arguments do not fit its parameters"},
    {Problem::InvalidResolution, 400, "invalid-resolution", "The resolution does not fit the batch's steps"},
    {Problem::UnknownRegister, 404, "unknown-register", "No register of this id"},
    {Problem::UnknownBatch, 404, "unknown-batch", "No batch of this id"},
    {Problem::UnknownCall, 404, "unknown-call", "No call of this name"},
    {Problem::NoProfile, 404, "no-profile", "The service has no register profile"},
    {Problem::IdempotencyKeyReused, 422, "idempotency-key-reused", "The Idempotency-Key was used with another request"},
    {Problem::IdempotencyKeyInUse, 409, "idempotency-key-in-use", "The first request with this Idempotency-Key is still running"},
    {Problem::RegisterHeld, 409, "register-held", "The register's queue is held by a batch in doubt"},
    {Problem::RegisterNotOffline, 409, "register-not-offline", "The register is not offline"},
    {Problem::BatchNotInDoubt, 409, "batch-not-in-doubt", "The batch is not in doubt"},
    {Problem::BatchCannotContinue, 409, "batch-cannot-continue", "The rest of the batch cannot run"},
    {Problem::RegisterUnavailable, 503, "register-unavailable", "The register is not taking calls now"},
    {Problem::QueueFull, 503, "queue-full", "The register's queue is full"},
    {Problem::JournalUnavailable, 503, "journal-unavailable", "The journal cannot record the request"},
    {Problem::TooManyEventStreams, 503, "too-many-event-streams", "Too many event streams are open"},
    {Problem::CallRefused, 422, "call-refused", "The register refused the call"},
    {Problem::CallRefusedByLibrary, 400, "call-refused-by-library", "The library refused the call; nothing was sent"},
    {Problem::CallFailed, 502, "call-failed", "The call did not run: nothing reached the register, or it answered NAK"},
    {Problem::CallInDoubt, 504, "call-in-doubt", "No valid answer from the register; the call may have run"},
    {Problem::CallInterrupted, 503, "call-interrupted", "The line, the worker or the service was lost during the call; it may have run"},
    {Problem::CallNotRun, 409, "call-not-run", "The call was in doubt and was resolved as not run"},
};

// Runs at compile time, through the assertion below. The loop finds a row that is swapped, doubled
// or missing in the middle, since the rows after it no longer match their index.
constexpr bool InEnumOrder() {
    for (std::size_t i = 0; i < std::size(ProblemTypes); ++i) {
        if (ProblemTypes[i].Kind != static_cast<Problem>(i)) return false;
    }
    // The loop alone would accept a table cut short at its end. CallNotRun is 35, so exactly 36
    // rows are needed.
    return std::size(ProblemTypes) == static_cast<std::size_t>(Problem::CallNotRun) + 1;
}
static_assert(InEnumOrder(), "ProblemTypes lists every Problem once, in the enum's order");

// A plain index with no range check: kind must be one of the enumerators. The reference is to the
// static table and does not expire.
constexpr const ProblemType& TypeOf(Problem kind) { return ProblemTypes[static_cast<std::size_t>(kind)]; }

}  // namespace ecrlinkd
