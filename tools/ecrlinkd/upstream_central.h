// The chain's central PostgreSQL database as the shipper and `ecrlinkd upstream init` see
// it: its schema, made or brought up to date, and shipments upserted into it. Built with
// libpq where the build finds it (upstream_central_pq.cpp); elsewhere every use says why
// it cannot be (upstream_central_none.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "journal.h"

namespace ecrlinkd {

// Why this build cannot reach a central database; nullopt when it can.
std::optional<std::string> CentralUnavailable();

// The central schema's version this build makes.
extern const int CentralVersion;

// A connection to the central database: `url` a libpq connection string or URI, the
// password (when not empty) from its file.
class Central {
public:
    // nullptr, with the reason in `error`, when it cannot be reached.
    static std::unique_ptr<Central> Connect(const std::string& url, const std::string& password, std::string& error);
    virtual ~Central() = default;
    // Creates the schema or brings it to CentralVersion in one transaction; says what it
    // did in `said`. False, with the reason in `error`, when it failed.
    virtual bool Init(std::string& said, std::string& error) = 0;
    // Upserts the shipment's rows of `site` in one transaction: a row of the same or an
    // older revision than the central one changes nothing. False, with the reason in
    // `error`, when it was not committed.
    virtual bool Ship(const std::string& site, const Shipment& shipment, std::string& error) = 0;
};

}  // namespace ecrlinkd
