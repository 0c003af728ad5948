// The OpenAPI document. What is written by hand (the routes other than the calls, the
// shared schemas, the words) is the JSON below; the calls' operations and schemas, the
// problem types and the states come from the tables the service itself runs on, and the
// gate's answers are added to every operation.
#include "openapi.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_rules.h"
#include "calls.h"
#include "common/codepage.h"
#include "problems.h"

namespace ecrlinkd {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The routes, shared schemas and descriptions. The operation under
// /v1/registers/{id}/calls/{name} is the pattern of every call's own.
constexpr const char* Written = R"json({
  "openapi": "3.1.0",
  "info": {
    "title": "ecrlinkd",
    "version": "1",
    "description": "The cash registers as a local HTTP/JSON service. Texts are UTF-8 here and Windows-1251 on the line. Every failure is a problem (RFC 9457, application/problem+json: type, title, status, detail, and error with detail's text) that names what was wrong; a single call's end other than 200 keeps a call's answer (application/json) with the problem's type, title and detail. Every answer has Date; every 503 Retry-After. Every POST takes an optional Idempotency-Key, kept as long as the journal keeps its batch (--keep-days, default 90).\n\nThe gate answers before any route: 401 without the token (when ecrlinkd runs with --token-file), 403 for a foreign Origin, 421 for a Host that does not name the service, 431 for headers over the limit, 413 and 415 for a POST's body, 405 with Allow for a path served with other methods, 501 for a method HTTP does not define, and OPTIONS without CORS headers is 204 with Allow.\n\nEach register call is an operation of its own (operationId its name), tagged by its code range; its arguments go by name or in order. The same calls make up a batch."
  },
  "servers": [
    {
      "url": "http://127.0.0.1:8765"
    }
  ],
  "components": {
    "securitySchemes": {
      "bearer": {
        "type": "http",
        "scheme": "bearer",
        "description": "Required for every request when ecrlinkd runs with --token-file."
      }
    },
    "parameters": {
      "RegisterId": {
        "name": "id",
        "in": "path",
        "required": true,
        "schema": {
          "type": "string",
          "pattern": "^[A-Za-z0-9_.-]{1,64}$"
        },
        "description": "the register's id as configured",
        "example": "till-1"
      },
      "BatchId": {
        "name": "id",
        "in": "path",
        "required": true,
        "schema": {
          "type": "string"
        },
        "description": "the batch id the service gave (also a single call's, in its answer's batch)"
      },
      "IdempotencyKey": {
        "name": "Idempotency-Key",
        "in": "header",
        "required": false,
        "description": "1 to 200 letters, digits and - _ . : ~ , bare or as one quoted string (the same key). The same key with the same body returns the stored result; with another body 422; given twice, empty or malformed 400.",
        "schema": {
          "type": "string",
          "minLength": 1,
          "maxLength": 202
        }
      },
      "Conflict": {
        "name": "conflict",
        "in": "query",
        "required": false,
        "description": "What a retry with the key of a request still running gets: wait (the default) waits and replays it; reject answers 409.",
        "schema": {
          "type": "string",
          "enum": [
            "wait",
            "reject"
          ],
          "default": "wait"
        }
      },
      "WhileHeld": {
        "name": "while_held",
        "in": "query",
        "required": false,
        "schema": {
          "type": "boolean",
          "default": false
        },
        "description": "run while the register is held by a batch in doubt, ahead of the held queue"
      },
      "IfNoneMatch": {
        "name": "If-None-Match",
        "in": "header",
        "required": false,
        "schema": {
          "type": "string"
        },
        "description": "an ETag from an earlier answer (weak comparison, lists, *): 304 when it still matches"
      }
    },
    "headers": {
      "Replayed": {
        "description": "\"true\" when the answer is the stored result of an earlier request with this Idempotency-Key.",
        "schema": {
          "type": "string",
          "enum": [
            "true"
          ]
        }
      },
      "Location": {
        "description": "the batch to follow: /v1/batches/{id}",
        "schema": {
          "type": "string"
        }
      },
      "RetryAfter": {
        "description": "seconds: an offline register's next attempt to open its port, 5 for a full queue, 10 otherwise",
        "schema": {
          "type": "integer",
          "minimum": 0
        }
      },
      "ETag": {
        "description": "a strong tag hashed from the text",
        "schema": {
          "type": "string"
        }
      },
      "Allow": {
        "description": "GET, HEAD, OPTIONS or POST, OPTIONS",
        "schema": {
          "type": "string"
        }
      }
    },
    "schemas": {
      "Problem": {
        "type": "object",
        "description": "A problem (RFC 9457). type is /problems/NAME, one of ProblemType's; what the problem concerns is a member of its own where known.",
        "required": [
          "type",
          "title",
          "status",
          "detail",
          "error"
        ],
        "properties": {
          "type": {
            "$ref": "#/components/schemas/ProblemType"
          },
          "title": {
            "type": "string"
          },
          "status": {
            "type": "integer",
            "minimum": 400,
            "maximum": 599
          },
          "detail": {
            "type": "string"
          },
          "error": {
            "type": "string",
            "description": "the same text as detail"
          },
          "register": {
            "type": "string"
          },
          "call": {
            "type": "string"
          },
          "parameter": {
            "type": "string"
          },
          "batch": {
            "type": "string"
          },
          "step": {
            "type": "integer",
            "minimum": 0
          },
          "state": {
            "type": "string"
          },
          "held_by": {
            "type": "string"
          }
        }
      },
      "Status": {
        "type": "object",
        "properties": {
          "word": {
            "type": "integer",
            "description": "the status flag word",
            "minimum": 0
          },
          "flags": {
            "type": "array",
            "items": {
              "type": "string"
            },
            "examples": [
              [
                "S1.B0"
              ]
            ]
          }
        },
        "required": [
          "word",
          "flags"
        ]
      },
      "Record": {
        "type": "object",
        "properties": {
          "call": {
            "type": "string"
          },
          "command": {
            "type": "integer"
          },
          "description": {
            "type": "string"
          },
          "status": {
            "$ref": "#/components/schemas/Status"
          },
          "status_bytes": {
            "type": "array",
            "items": {
              "type": "integer"
            }
          },
          "prefix": {
            "type": "string"
          },
          "fields": {
            "type": "array",
            "items": {
              "type": "string"
            }
          },
          "answer": {
            "type": "string"
          },
          "request": {
            "type": "string",
            "description": "passwords shown as ***"
          },
          "error_word": {
            "type": "integer"
          },
          "error_word_name": {
            "type": "string"
          },
          "port_gone": {
            "type": "boolean",
            "description": "the line failed under the call: a repeat could not reach the register either"
          },
          "refused": {
            "type": "string",
            "description": "the worker could not run it (nothing was sent)"
          }
        },
        "description": "What the register answered, decoded; fields and answer are UTF-8."
      },
      "CallResult": {
        "allOf": [
          {
            "$ref": "#/components/schemas/Record"
          },
          {
            "type": "object",
            "properties": {
              "register": {
                "type": "string"
              },
              "batch": {
                "type": "string"
              },
              "attempts": {
                "type": "integer",
                "minimum": 0,
                "description": "1 + repeats made"
              },
              "state": {
                "$ref": "#/components/schemas/StepEnd"
              },
              "outcome": {
                "description": "how the last attempt ended; the step's state when no attempt ended",
                "anyOf": [
                  {
                    "$ref": "#/components/schemas/Outcome"
                  },
                  {
                    "$ref": "#/components/schemas/StepState"
                  }
                ]
              },
              "resolved": {
                "type": "string",
                "enum": [
                  "done",
                  "stopped",
                  "continued"
                ]
              },
              "error": {
                "type": "string",
                "description": "present when the status is not 200; for a call in doubt it says that it may have run"
              },
              "resolution": {
                "$ref": "#/components/schemas/Resolution"
              },
              "call": {
                "type": "string"
              },
              "type": {
                "$ref": "#/components/schemas/ProblemType"
              },
              "title": {
                "type": "string"
              },
              "detail": {
                "type": "string",
                "description": "present when the status is not 200, as error"
              }
            },
            "required": [
              "call",
              "register",
              "batch",
              "attempts",
              "state",
              "outcome"
            ]
          }
        ],
        "description": "A single call's answer: the register's record with the call's end. An end other than 200 carries the problem's type, title, detail and error (the problem's status is the HTTP status; status here is the register's)."
      },
      "Step": {
        "type": "object",
        "properties": {
          "index": {
            "type": "integer",
            "minimum": 0
          },
          "name": {
            "type": "string"
          },
          "args": {
            "type": "array",
            "description": "in the declared order, secrets shown as ***"
          },
          "state": {
            "$ref": "#/components/schemas/StepState"
          },
          "outcome": {
            "oneOf": [
              {
                "$ref": "#/components/schemas/Outcome"
              },
              {
                "type": "null"
              }
            ],
            "description": "how the last attempt ended; null before one did"
          },
          "attempts": {
            "type": "integer"
          },
          "record": {
            "oneOf": [
              {
                "$ref": "#/components/schemas/Record"
              },
              {
                "type": "null"
              }
            ],
            "description": "null while none came (a step not sent, skipped, or in doubt without an answer)"
          },
          "started": {
            "type": [
              "number",
              "null"
            ]
          },
          "ended": {
            "type": [
              "number",
              "null"
            ]
          }
        },
        "required": [
          "index",
          "name",
          "args",
          "state",
          "outcome",
          "attempts",
          "record",
          "started",
          "ended"
        ]
      },
      "Batch": {
        "type": "object",
        "properties": {
          "id": {
            "type": "string"
          },
          "register": {
            "type": "string"
          },
          "kind": {
            "type": "string",
            "enum": [
              "call",
              "batch"
            ]
          },
          "state": {
            "$ref": "#/components/schemas/BatchState"
          },
          "resolved": {
            "type": "string",
            "enum": [
              "done",
              "stopped",
              "continued"
            ]
          },
          "held_by": {
            "type": "string",
            "description": "for a queued batch: the batch in doubt that holds its register's queue"
          },
          "stop_on_flags": {
            "type": "array",
            "items": {
              "type": "string"
            },
            "description": "default: every flag of status byte 0"
          },
          "created": {
            "type": "number"
          },
          "ended": {
            "type": [
              "number",
              "null"
            ]
          },
          "steps": {
            "type": "array",
            "items": {
              "$ref": "#/components/schemas/Step"
            }
          },
          "resolution": {
            "$ref": "#/components/schemas/Resolution"
          }
        },
        "required": [
          "id",
          "register",
          "kind",
          "state",
          "created",
          "steps"
        ]
      },
      "Register": {
        "type": "object",
        "properties": {
          "id": {
            "type": "string"
          },
          "port": {
            "type": "string"
          },
          "baud": {
            "type": "integer"
          },
          "state": {
            "type": "string",
            "enum": [
              "starting",
              "ready",
              "busy",
              "offline"
            ]
          },
          "queue": {
            "type": "integer",
            "minimum": 0
          },
          "held_by": {
            "type": [
              "string",
              "null"
            ],
            "description": "the batch in doubt that holds the queue"
          },
          "last_status": {
            "$ref": "#/components/schemas/Status"
          },
          "last_answer": {
            "type": [
              "number",
              "null"
            ]
          },
          "offline_reason": {
            "type": [
              "string",
              "null"
            ],
            "description": "while offline: the system's words for a port that does not open, or \"no answer since T\" (ISO 8601 UTC)"
          },
          "next_attempt": {
            "type": [
              "number",
              "null"
            ],
            "description": "while offline: the Unix time of the next attempt to open the port"
          },
          "line": {
            "type": [
              "object",
              "null"
            ],
            "description": "The port and speed the worker has open (for port auto, what the scan found); null while none is open.",
            "properties": {
              "port": {
                "type": "string"
              },
              "baud": {
                "type": "integer"
              }
            }
          }
        },
        "required": [
          "id",
          "port",
          "baud",
          "state",
          "queue",
          "held_by",
          "last_status",
          "last_answer",
          "line",
          "offline_reason",
          "next_attempt"
        ]
      },
      "Resolution": {
        "type": "object",
        "description": "what a person or the POS recorded about a batch in doubt",
        "properties": {
          "ran_through": {
            "type": [
              "integer",
              "null"
            ]
          },
          "then": {
            "type": "string",
            "enum": [
              "stop",
              "continue"
            ]
          },
          "as": {
            "type": "string",
            "enum": [
              "done",
              "stopped"
            ]
          },
          "note": {
            "type": "string"
          },
          "at": {
            "type": "number"
          }
        }
      },
      "Entry": {
        "type": "object",
        "description": "one call step as the journal keeps it",
        "required": [
          "seq",
          "register",
          "batch",
          "kind",
          "accepted",
          "index",
          "name",
          "args",
          "state",
          "attempts",
          "record",
          "started",
          "ended",
          "outcome",
          "resolved"
        ],
        "properties": {
          "seq": {
            "type": "integer",
            "minimum": 1
          },
          "register": {
            "type": "string"
          },
          "batch": {
            "type": "string"
          },
          "kind": {
            "type": "string",
            "enum": [
              "call",
              "batch"
            ]
          },
          "accepted": {
            "type": "number",
            "description": "Unix time the batch was accepted"
          },
          "index": {
            "type": "integer",
            "minimum": 0
          },
          "name": {
            "type": "string"
          },
          "args": {
            "type": "array",
            "description": "in the declared order, secrets shown as ***"
          },
          "state": {
            "$ref": "#/components/schemas/StepState"
          },
          "attempts": {
            "type": "integer",
            "minimum": 0
          },
          "record": {
            "oneOf": [
              {
                "$ref": "#/components/schemas/Record"
              },
              {
                "type": "null"
              }
            ]
          },
          "started": {
            "type": [
              "number",
              "null"
            ]
          },
          "ended": {
            "type": [
              "number",
              "null"
            ]
          },
          "outcome": {
            "oneOf": [
              {
                "$ref": "#/components/schemas/Outcome"
              },
              {
                "type": "null"
              }
            ]
          },
          "resolved": {
            "type": [
              "string",
              "null"
            ],
            "enum": [
              "done",
              "stopped",
              "continued",
              null
            ]
          }
        }
      },
      "CatalogueEntry": {
        "description": "A call of the catalogue: the library's name, code, description and parameters (s1, i1, x1... stay the names in the API); with a register profile, what the profile says of the call and its parameters beside them.",
        "allOf": [
          {
            "type": "object",
            "required": [
              "name",
              "code",
              "description",
              "parameters"
            ],
            "properties": {
              "name": {
                "type": "string"
              },
              "code": {
                "type": "integer"
              },
              "description": {
                "type": "string"
              },
              "parameters": {
                "type": "array",
                "items": {
                  "allOf": [
                    {
                      "type": "object",
                      "required": [
                        "name",
                        "kind"
                      ],
                      "properties": {
                        "name": {
                          "type": "string",
                          "examples": [
                            "s1"
                          ]
                        },
                        "kind": {
                          "type": "string",
                          "enum": [
                            "text",
                            "integer",
                            "amount"
                          ]
                        }
                      }
                    },
                    {
                      "$ref": "#/components/schemas/ParameterMeaning"
                    }
                  ]
                }
              }
            }
          },
          {
            "$ref": "#/components/schemas/CallMeaning"
          }
        ]
      },
      "ProfileText": {
        "description": "A text for people: a string (one language), or an object of language tags to strings.",
        "oneOf": [
          {
            "type": "string"
          },
          {
            "type": "object",
            "minProperties": 1,
            "propertyNames": {
              "pattern": "^[a-z]{2,3}(-[A-Za-z0-9]{2,8})*$"
            },
            "additionalProperties": {
              "type": "string"
            }
          }
        ],
        "examples": [
          {
            "en": "Z report",
            "ru": "Z-отчёт"
          }
        ]
      },
      "CallMeaning": {
        "type": "object",
        "description": "What the register profile says of a call; present for the calls it names.",
        "properties": {
          "label": {
            "$ref": "#/components/schemas/ProfileText"
          },
          "details": {
            "allOf": [
              {
                "$ref": "#/components/schemas/ProfileText"
              }
            ],
            "description": "the profile's description of the call"
          },
          "reads": {
            "type": "boolean",
            "description": "true: the call only reads, it changes nothing on the register; false: it may change it"
          },
          "confirm": {
            "allOf": [
              {
                "$ref": "#/components/schemas/ProfileText"
              }
            ],
            "description": "the call is dangerous: what to say before it runs"
          },
          "confirm_with_id": {
            "type": "boolean",
            "description": "the person types the register's id to confirm"
          },
          "answer": {
            "type": "array",
            "description": "the answer's fields in order",
            "items": {
              "$ref": "#/components/schemas/FieldMeaning"
            }
          }
        }
      },
      "ParameterMeaning": {
        "type": "object",
        "description": "What the register profile says of a parameter, where it says it.",
        "properties": {
          "label": {
            "$ref": "#/components/schemas/ProfileText"
          },
          "unit": {
            "$ref": "#/components/schemas/ProfileText"
          },
          "min": {
            "type": "number",
            "description": "inclusive; for a text its length in characters"
          },
          "max": {
            "type": "number",
            "description": "inclusive; for a text its length in characters"
          },
          "decimals": {
            "type": "integer",
            "minimum": 0,
            "maximum": 3,
            "description": "an amount has at most this many decimals"
          },
          "values": {
            "type": "object",
            "description": "named values, offered as a choice",
            "additionalProperties": {
              "$ref": "#/components/schemas/ProfileText"
            }
          },
          "default": {
            "type": [
              "string",
              "number"
            ],
            "description": "what a form fills in"
          },
          "role": {
            "type": "string",
            "enum": [
              "payment-type",
              "payment-amount"
            ]
          }
        }
      },
      "FieldMeaning": {
        "type": "object",
        "required": [
          "label"
        ],
        "properties": {
          "label": {
            "$ref": "#/components/schemas/ProfileText"
          },
          "unit": {
            "$ref": "#/components/schemas/ProfileText"
          },
          "role": {
            "type": "string",
            "enum": [
              "receipt-number",
              "total",
              "change",
              "due"
            ]
          }
        }
      },
      "Profile": {
        "type": "object",
        "description": "The register profile as its file has it: what the register's calls, parameters, answer fields and status flags mean, and the actions the console offers (docs/profile.schema.json describes it in full).",
        "required": [
          "format",
          "register"
        ],
        "properties": {
          "format": {
            "const": 1
          },
          "register": {
            "type": "object",
            "required": [
              "label"
            ],
            "properties": {
              "label": {
                "$ref": "#/components/schemas/ProfileText"
              },
              "description": {
                "$ref": "#/components/schemas/ProfileText"
              }
            }
          },
          "calls": {
            "type": "object"
          },
          "flags": {
            "type": "object"
          },
          "actions": {
            "type": "object"
          },
          "identity": {
            "type": "array"
          },
          "clock": {
            "type": "object"
          },
          "status": {
            "type": "object"
          },
          "receipt": {
            "type": "object"
          }
        }
      },
      "ServiceFacts": {
        "type": "object",
        "required": [
          "version",
          "started",
          "uptime",
          "listen",
          "journal",
          "origins",
          "hosts",
          "token",
          "profile",
          "upstream"
        ],
        "properties": {
          "version": {
            "type": "string"
          },
          "started": {
            "type": "number",
            "description": "when the service started, in seconds since 1970"
          },
          "uptime": {
            "type": "number",
            "minimum": 0,
            "description": "seconds since it started"
          },
          "listen": {
            "type": "string",
            "description": "HOST:PORT as bound",
            "examples": [
              "127.0.0.1:8765"
            ]
          },
          "journal": {
            "type": "object",
            "required": [
              "path",
              "bytes"
            ],
            "properties": {
              "path": {
                "type": "string",
                "description": "whole"
              },
              "bytes": {
                "type": "integer",
                "minimum": 0,
                "description": "the file and its write-ahead log"
              }
            }
          },
          "origins": {
            "type": "array",
            "items": {
              "type": "string"
            },
            "description": "--allow-origin"
          },
          "hosts": {
            "type": "array",
            "items": {
              "type": "string"
            },
            "description": "--allow-host: the names the Host header may give besides the address and localhost"
          },
          "token": {
            "type": "boolean",
            "description": "every request needs the bearer token"
          },
          "profile": {
            "description": "the register profile loaded, or null",
            "oneOf": [
              {
                "type": "null"
              },
              {
                "type": "object",
                "required": [
                  "path",
                  "label"
                ],
                "properties": {
                  "path": {
                    "type": "string",
                    "description": "whole"
                  },
                  "label": {
                    "$ref": "#/components/schemas/ProfileText"
                  }
                }
              }
            ]
          },
          "upstream": {
            "description": "shipping the journal to the chain's central database (--upstream), or null",
            "oneOf": [
              {
                "type": "null"
              },
              {
                "type": "object",
                "required": [
                  "url",
                  "site",
                  "up",
                  "pending_rows",
                  "lag_seconds",
                  "last_error",
                  "last_shipped"
                ],
                "properties": {
                  "url": {
                    "type": "string",
                    "description": "--upstream, a password in it shown as ***"
                  },
                  "site": {
                    "type": "string",
                    "description": "this till host's name in the central tables (--site)"
                  },
                  "up": {
                    "type": "boolean",
                    "description": "the last try reached the central database and it took the shipment"
                  },
                  "pending_rows": {
                    "type": "integer",
                    "minimum": 0,
                    "description": "batches and their steps whose last change is not acknowledged"
                  },
                  "lag_seconds": {
                    "type": "number",
                    "minimum": 0,
                    "description": "age of the oldest change not acknowledged; 0 when none"
                  },
                  "last_error": {
                    "type": [
                      "string",
                      "null"
                    ],
                    "description": "why the last failed try failed"
                  },
                  "last_shipped": {
                    "type": [
                      "number",
                      "null"
                    ],
                    "description": "when the central database last acknowledged, in seconds since 1970"
                  }
                }
              }
            ]
          }
        }
      },
      "BatchRequest": {
        "type": "object",
        "required": [
          "calls"
        ],
        "additionalProperties": false,
        "properties": {
          "calls": {
            "type": "array",
            "minItems": 1,
            "maxItems": 1000,
            "items": {
              "$ref": "#/components/schemas/BatchCall"
            }
          },
          "stop_on_flags": {
            "type": "array",
            "items": {
              "type": "string"
            },
            "examples": [
              [
                "S0.B2"
              ]
            ],
            "description": "the device flags that stop the batch (the step is refused, the batch stopped); default every flag of status byte 0; [] turns stopping off"
          }
        }
      }
    },
    "responses": {
      "Unauthorized": {
        "description": "Without the bearer token, or with another (when ecrlinkd runs with --token-file).",
        "content": {
          "application/problem+json": {
            "schema": {
              "$ref": "#/components/schemas/Problem"
            }
          }
        }
      },
      "ForeignOrigin": {
        "description": "An Origin that is neither an --allow-origin nor the service's own; nothing was read or run.",
        "content": {
          "application/problem+json": {
            "schema": {
              "$ref": "#/components/schemas/Problem"
            }
          }
        }
      },
      "ForeignHost": {
        "description": "A Host that does not name the service (its address, localhost, 127.0.0.1, [::1] or an --allow-host, with its port).",
        "content": {
          "application/problem+json": {
            "schema": {
              "$ref": "#/components/schemas/Problem"
            }
          }
        }
      },
      "HeadersTooLarge": {
        "description": "Over 100 request headers or over 16 KiB of them.",
        "content": {
          "application/problem+json": {
            "schema": {
              "$ref": "#/components/schemas/Problem"
            }
          }
        }
      },
      "MethodNotAllowed": {
        "description": "The path is served with other methods, which Allow lists.",
        "headers": {
          "Allow": {
            "$ref": "#/components/headers/Allow"
          }
        },
        "content": {
          "application/problem+json": {
            "schema": {
              "$ref": "#/components/schemas/Problem"
            }
          }
        }
      },
      "BodyTooLarge": {
        "description": "A request body over 64 KiB, with a Content-Length or chunked.",
        "content": {
          "application/problem+json": {
            "schema": {
              "$ref": "#/components/schemas/Problem"
            }
          }
        }
      },
      "NotJson": {
        "description": "A POST without Content-Type application/json (parameters such as charset allowed).",
        "content": {
          "application/problem+json": {
            "schema": {
              "$ref": "#/components/schemas/Problem"
            }
          }
        }
      },
      "Failure": {
        "description": "What was wrong.",
        "content": {
          "application/problem+json": {
            "schema": {
              "$ref": "#/components/schemas/Problem"
            }
          }
        }
      },
      "Unavailable": {
        "description": "The register is not taking calls (starting or offline), its queue is full, or the journal cannot take the request.",
        "content": {
          "application/problem+json": {
            "schema": {
              "$ref": "#/components/schemas/Problem"
            }
          }
        },
        "headers": {
          "Retry-After": {
            "$ref": "#/components/headers/RetryAfter"
          }
        }
      },
      "CallAnswered": {
        "description": "answered and not refused (state answered, or ran by a resolution)",
        "content": {
          "application/json": {
            "schema": {
              "$ref": "#/components/schemas/CallResult"
            },
            "examples": {
              "GetDateTime": {
                "summary": "GetDateTime answered by ecrsim",
                "value": {
                  "answer": "19.12.26;07:54:42;",
                  "attempts": 1,
                  "batch": "3e684d6afa454a506900ded66bea29e2",
                  "call": "GetDateTime",
                  "command": 33,
                  "description": "Команда 21h: Чтение даты и времени",
                  "error_word": 0,
                  "error_word_name": "ECR_OK",
                  "fields": [
                    "19.12.26",
                    "07:54:42"
                  ],
                  "outcome": "answered",
                  "prefix": "1",
                  "register": "till-1",
                  "request": "1;",
                  "state": "answered",
                  "status": {
                    "flags": [],
                    "word": 0
                  },
                  "status_bytes": [
                    0,
                    0,
                    0,
                    0,
                    0,
                    0
                  ]
                }
              }
            }
          }
        },
        "headers": {
          "Idempotent-Replayed": {
            "$ref": "#/components/headers/Replayed"
          }
        }
      },
      "CallPending": {
        "description": "not ended yet (the service is stopping, or the call waits behind a batch in doubt); follow Location",
        "headers": {
          "Location": {
            "$ref": "#/components/headers/Location"
          },
          "Idempotent-Replayed": {
            "$ref": "#/components/headers/Replayed"
          }
        },
        "content": {
          "application/json": {
            "schema": {
              "$ref": "#/components/schemas/Batch"
            }
          }
        }
      },
      "CallInvalid": {
        "description": "the body, a query parameter, the Idempotency-Key or the arguments are not what the call takes (a problem naming the parameter); or the library refused the data and nothing was sent (call-refused-by-library, a call's answer)",
        "content": {
          "application/json": {
            "schema": {
              "$ref": "#/components/schemas/CallResult"
            }
          },
          "application/problem+json": {
            "schema": {
              "$ref": "#/components/schemas/Problem"
            },
            "examples": {
              "arguments": {
                "summary": "one argument too many",
                "value": {
                  "call": "DoSound",
                  "detail": "DoSound: takes 2 arguments (s1...), got 3",
                  "error": "DoSound: takes 2 arguments (s1...), got 3",
                  "status": 400,
                  "title": "The call's arguments do not fit its parameters",
                  "type": "/problems/invalid-arguments"
                }
              }
            }
          }
        }
      },
      "CallConflict": {
        "description": "the register is held by a batch in doubt (held_by names it), the first request with this Idempotency-Key still runs (?conflict=reject); or the call was in doubt and was resolved as not run (call-not-run, a call's answer)",
        "content": {
          "application/json": {
            "schema": {
              "$ref": "#/components/schemas/CallResult"
            }
          },
          "application/problem+json": {
            "schema": {
              "$ref": "#/components/schemas/Problem"
            }
          }
        }
      },
      "CallRefused": {
        "description": "the register refused it: its answer carries a stop flag (call-refused, state refused); or the Idempotency-Key was used with another body (a problem)",
        "content": {
          "application/json": {
            "schema": {
              "$ref": "#/components/schemas/CallResult"
            },
            "examples": {
              "OpenFiscalReceipt": {
                "summary": "ecrsim refuses a receipt while one is open",
                "value": {
                  "answer": "",
                  "attempts": 1,
                  "batch": "407a6ab38e38e6bca0be54d5596bb8d8",
                  "call": "OpenFiscalReceipt",
                  "command": 99,
                  "description": "Команда 63h: Открытие фискального чека",
                  "detail": "OpenFiscalReceipt: the register refused it: S0.B2",
                  "error": "OpenFiscalReceipt: the register refused it: S0.B2",
                  "error_word": 0,
                  "error_word_name": "ECR_OK",
                  "fields": [],
                  "outcome": "answered",
                  "prefix": "1",
                  "register": "till-1",
                  "request": "1;1;0;0;",
                  "state": "refused",
                  "status": {
                    "flags": [
                      "S0.B2",
                      "S1.B0"
                    ],
                    "word": 20
                  },
                  "status_bytes": [
                    4,
                    1,
                    0,
                    0,
                    0,
                    0
                  ],
                  "title": "The register refused the call",
                  "type": "/problems/call-refused"
                }
              }
            }
          },
          "application/problem+json": {
            "schema": {
              "$ref": "#/components/schemas/Problem"
            }
          }
        }
      },
      "CallFailed": {
        "description": "failed (call-failed): nothing reached the register, or every attempt was NAKed; it did not run",
        "content": {
          "application/json": {
            "schema": {
              "$ref": "#/components/schemas/CallResult"
            }
          }
        }
      },
      "CallUnavailable": {
        "description": "the register is not taking calls, its queue is full or the journal cannot take it (a problem); or in doubt (call-interrupted, state in-doubt): the line, the worker or the service was lost under the call, which may have run",
        "content": {
          "application/json": {
            "schema": {
              "$ref": "#/components/schemas/CallResult"
            }
          },
          "application/problem+json": {
            "schema": {
              "$ref": "#/components/schemas/Problem"
            }
          }
        },
        "headers": {
          "Retry-After": {
            "$ref": "#/components/headers/RetryAfter"
          }
        }
      },
      "CallInDoubt": {
        "description": "in doubt (call-in-doubt, state in-doubt): no answer, or only damaged ones, after the repeats; it may have run",
        "content": {
          "application/json": {
            "schema": {
              "$ref": "#/components/schemas/CallResult"
            }
          }
        }
      }
    }
  },
  "security": [
    {},
    {
      "bearer": []
    }
  ],
  "paths": {
    "/": {
      "get": {
        "summary": "The console, a web page to watch the registers, try calls and settle batches in doubt",
        "description": "Served without the token (the page asks for it); its style, script and icon come from /console/console.css, /console/console.js and /console/icon.svg. Sent with a strict Content-Security-Policy.",
        "security": [
          {}
        ],
        "responses": {
          "200": {
            "description": "the page",
            "content": {
              "text/html": {
                "schema": {
                  "type": "string"
                }
              }
            },
            "headers": {
              "ETag": {
                "$ref": "#/components/headers/ETag"
              }
            }
          },
          "304": {
            "description": "the page is unchanged",
            "headers": {
              "ETag": {
                "$ref": "#/components/headers/ETag"
              }
            }
          }
        },
        "operationId": "Console",
        "tags": [
          "Service"
        ],
        "parameters": [
          {
            "$ref": "#/components/parameters/IfNoneMatch"
          }
        ]
      }
    },
    "/healthz": {
      "get": {
        "summary": "Liveness only, without the token",
        "security": [
          {}
        ],
        "responses": {
          "200": {
            "description": "the process serves",
            "content": {
              "application/json": {
                "schema": {
                  "type": "object",
                  "properties": {
                    "status": {
                      "type": "string",
                      "enum": [
                        "ok"
                      ]
                    },
                    "version": {
                      "type": "string"
                    }
                  }
                }
              }
            }
          }
        },
        "operationId": "Health",
        "tags": [
          "Service"
        ]
      }
    },
    "/readyz": {
      "get": {
        "summary": "Readiness, 200 when every register is ready or busy",
        "responses": {
          "200": {
            "description": "every register is ready",
            "content": {
              "application/json": {
                "schema": {
                  "type": "object",
                  "properties": {
                    "status": {
                      "type": "string",
                      "enum": [
                        "ready"
                      ]
                    }
                  }
                }
              }
            }
          },
          "503": {
            "description": "the registers that are not ready",
            "content": {
              "application/json": {
                "schema": {
                  "type": "object",
                  "properties": {
                    "status": {
                      "type": "string",
                      "enum": [
                        "not ready"
                      ]
                    },
                    "registers": {
                      "type": "array",
                      "items": {
                        "type": "object",
                        "properties": {
                          "id": {
                            "type": "string"
                          },
                          "state": {
                            "type": "string",
                            "enum": [
                              "starting",
                              "offline"
                            ]
                          },
                          "reason": {
                            "type": [
                              "string",
                              "null"
                            ]
                          }
                        }
                      }
                    }
                  }
                }
              }
            },
            "headers": {
              "Retry-After": {
                "$ref": "#/components/headers/RetryAfter"
              }
            }
          }
        },
        "operationId": "Readiness",
        "tags": [
          "Service"
        ]
      }
    },
    "/metrics": {
      "get": {
        "summary": "Prometheus text format",
        "responses": {
          "200": {
            "description": "calls by register and outcome, repeats, queue length, call duration histogram; with --upstream the shipping's state",
            "content": {
              "text/plain": {
                "schema": {
                  "type": "string"
                }
              }
            }
          }
        },
        "operationId": "Metrics",
        "tags": [
          "Service"
        ]
      }
    },
    "/v1/calls": {
      "get": {
        "summary": "The catalogue of command entry points",
        "responses": {
          "200": {
            "description": "name, code, description and parameters of every call",
            "content": {
              "application/json": {
                "schema": {
                  "type": "array",
                  "items": {
                    "$ref": "#/components/schemas/CatalogueEntry"
                  }
                }
              }
            }
          }
        },
        "operationId": "ListCalls",
        "tags": [
          "Service"
        ]
      }
    },
    "/v1/registers": {
      "get": {
        "summary": "Every configured register",
        "responses": {
          "200": {
            "description": "the registers",
            "content": {
              "application/json": {
                "schema": {
                  "type": "array",
                  "items": {
                    "$ref": "#/components/schemas/Register"
                  }
                }
              }
            }
          }
        },
        "operationId": "ListRegisters",
        "tags": [
          "Service"
        ]
      }
    },
    "/v1/registers/{id}": {
      "get": {
        "summary": "One register",
        "parameters": [
          {
            "$ref": "#/components/parameters/RegisterId"
          }
        ],
        "responses": {
          "200": {
            "description": "the register",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/Register"
                },
                "examples": {
                  "ready": {
                    "summary": "a register on ecrsim, ready",
                    "value": {
                      "baud": 9600,
                      "held_by": null,
                      "id": "till-1",
                      "last_answer": 1797666882.318638,
                      "last_status": {
                        "flags": [
                          "S0.B2",
                          "S1.B0"
                        ],
                        "word": 20
                      },
                      "line": {
                        "baud": 9600,
                        "port": "/dev/ttyUSB0"
                      },
                      "next_attempt": null,
                      "offline_reason": null,
                      "port": "/dev/ttyUSB0",
                      "queue": 0,
                      "state": "ready"
                    }
                  }
                }
              }
            }
          },
          "404": {
            "$ref": "#/components/responses/Failure"
          }
        },
        "operationId": "GetRegister",
        "tags": [
          "Service"
        ]
      }
    },
    "/v1/registers/{id}/reopen": {
      "post": {
        "summary": "An offline register's worker tries to open its port at once",
        "parameters": [
          {
            "$ref": "#/components/parameters/RegisterId"
          }
        ],
        "responses": {
          "202": {
            "description": "asked; the register as it is now (still offline)",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/Register"
                }
              }
            }
          },
          "404": {
            "$ref": "#/components/responses/Failure"
          },
          "409": {
            "description": "the register is not offline (state names what it is)",
            "content": {
              "application/problem+json": {
                "schema": {
                  "$ref": "#/components/schemas/Problem"
                }
              }
            }
          }
        },
        "operationId": "ReopenRegister",
        "tags": [
          "Service"
        ]
      }
    },
    "/v1/registers/{id}/calls/{name}": {
      "post": {
        "parameters": [
          {
            "$ref": "#/components/parameters/RegisterId"
          },
          {
            "$ref": "#/components/parameters/IdempotencyKey"
          },
          {
            "$ref": "#/components/parameters/Conflict"
          },
          {
            "$ref": "#/components/parameters/WhileHeld"
          }
        ],
        "responses": {
          "200": {
            "$ref": "#/components/responses/CallAnswered"
          },
          "202": {
            "$ref": "#/components/responses/CallPending"
          },
          "400": {
            "$ref": "#/components/responses/CallInvalid"
          },
          "404": {
            "$ref": "#/components/responses/Failure"
          },
          "409": {
            "$ref": "#/components/responses/CallConflict"
          },
          "422": {
            "$ref": "#/components/responses/CallRefused"
          },
          "502": {
            "$ref": "#/components/responses/CallFailed"
          },
          "503": {
            "$ref": "#/components/responses/CallUnavailable"
          },
          "504": {
            "$ref": "#/components/responses/CallInDoubt"
          }
        }
      }
    },
    "/v1/registers/{id}/batches": {
      "post": {
        "summary": "A series of calls run in order as one unit",
        "parameters": [
          {
            "$ref": "#/components/parameters/RegisterId"
          },
          {
            "$ref": "#/components/parameters/IdempotencyKey"
          },
          {
            "$ref": "#/components/parameters/Conflict"
          },
          {
            "name": "wait",
            "in": "query",
            "required": false,
            "schema": {
              "type": "integer",
              "minimum": 0,
              "maximum": 9999999
            },
            "description": "milliseconds to wait for the end (at most 9999999); without it the answer is 202 at once"
          }
        ],
        "requestBody": {
          "required": true,
          "content": {
            "application/json": {
              "schema": {
                "$ref": "#/components/schemas/BatchRequest"
              }
            }
          }
        },
        "responses": {
          "200": {
            "description": "the batch ended within the wait",
            "headers": {
              "Idempotent-Replayed": {
                "$ref": "#/components/headers/Replayed"
              }
            },
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/Batch"
                }
              }
            }
          },
          "202": {
            "description": "accepted; follow Location",
            "headers": {
              "Location": {
                "$ref": "#/components/headers/Location"
              },
              "Idempotent-Replayed": {
                "$ref": "#/components/headers/Replayed"
              }
            },
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/Batch"
                }
              }
            }
          },
          "400": {
            "$ref": "#/components/responses/Failure"
          },
          "404": {
            "$ref": "#/components/responses/Failure"
          },
          "409": {
            "description": "the register is held by a batch in doubt (held_by names it), or the first request with this Idempotency-Key still runs (?conflict=reject)",
            "content": {
              "application/problem+json": {
                "schema": {
                  "$ref": "#/components/schemas/Problem"
                }
              }
            }
          },
          "422": {
            "description": "the Idempotency-Key was used with another body",
            "content": {
              "application/problem+json": {
                "schema": {
                  "$ref": "#/components/schemas/Problem"
                }
              }
            }
          },
          "503": {
            "$ref": "#/components/responses/Unavailable"
          }
        },
        "operationId": "PostBatch",
        "tags": [
          "Batches"
        ]
      }
    },
    "/v1/batches": {
      "get": {
        "summary": "The newest batches, oldest first; the console lists those in doubt with it",
        "parameters": [
          {
            "name": "state",
            "in": "query",
            "required": false,
            "schema": {
              "type": "string",
              "enum": [
                "queued",
                "running",
                "done",
                "stopped",
                "in-doubt"
              ]
            }
          },
          {
            "name": "register",
            "in": "query",
            "required": false,
            "schema": {
              "type": "string"
            }
          },
          {
            "name": "limit",
            "in": "query",
            "required": false,
            "schema": {
              "type": "integer",
              "minimum": 1,
              "maximum": 1000,
              "default": 100
            }
          }
        ],
        "responses": {
          "200": {
            "description": "the batches, each as GET /v1/batches/{id} shows it",
            "content": {
              "application/json": {
                "schema": {
                  "type": "array",
                  "items": {
                    "$ref": "#/components/schemas/Batch"
                  }
                }
              }
            }
          },
          "400": {
            "$ref": "#/components/responses/Failure"
          }
        },
        "operationId": "ListBatches",
        "tags": [
          "Batches"
        ]
      }
    },
    "/v1/batches/{id}": {
      "get": {
        "summary": "A batch (or a single call) with every step",
        "parameters": [
          {
            "$ref": "#/components/parameters/BatchId"
          },
          {
            "$ref": "#/components/parameters/IfNoneMatch"
          }
        ],
        "responses": {
          "200": {
            "description": "the batch",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/Batch"
                }
              }
            },
            "headers": {
              "ETag": {
                "description": "for a finished batch (done or stopped), which never changes",
                "schema": {
                  "type": "string"
                }
              }
            }
          },
          "404": {
            "$ref": "#/components/responses/Failure"
          },
          "304": {
            "description": "a finished batch whose ETag matches If-None-Match",
            "headers": {
              "ETag": {
                "$ref": "#/components/headers/ETag"
              }
            }
          }
        },
        "operationId": "GetBatch",
        "tags": [
          "Batches"
        ]
      }
    },
    "/v1/batches/{id}/resolve": {
      "post": {
        "summary": "Records what is known about a batch in doubt, and releases its register's queue",
        "description": "Per step: the steps before ran_through ran, it and those after did not. Only the step in doubt can be either, so ran_through is its index or the next; then stop skips the rest (the batch ends done when every step ran, else stopped), continue runs the rest ahead of the queue. {\"as\": \"done\"|\"stopped\"} is the whole-batch form.",
        "parameters": [
          {
            "$ref": "#/components/parameters/BatchId"
          },
          {
            "$ref": "#/components/parameters/IdempotencyKey"
          },
          {
            "$ref": "#/components/parameters/Conflict"
          }
        ],
        "requestBody": {
          "content": {
            "application/json": {
              "schema": {
                "oneOf": [
                  {
                    "type": "object",
                    "required": [
                      "ran_through",
                      "then"
                    ],
                    "properties": {
                      "ran_through": {
                        "type": "integer",
                        "minimum": 0
                      },
                      "then": {
                        "type": "string",
                        "enum": [
                          "stop",
                          "continue"
                        ]
                      },
                      "note": {
                        "type": "string",
                        "maxLength": 1000
                      }
                    },
                    "additionalProperties": false
                  },
                  {
                    "type": "object",
                    "required": [
                      "as"
                    ],
                    "properties": {
                      "as": {
                        "type": "string",
                        "enum": [
                          "done",
                          "stopped"
                        ]
                      },
                      "note": {
                        "type": "string",
                        "maxLength": 1000
                      }
                    },
                    "additionalProperties": false
                  }
                ]
              }
            }
          },
          "required": true
        },
        "responses": {
          "200": {
            "description": "the batch as resolved",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/Batch"
                }
              }
            },
            "headers": {
              "Idempotent-Replayed": {
                "$ref": "#/components/headers/Replayed"
              }
            }
          },
          "400": {
            "$ref": "#/components/responses/Failure"
          },
          "404": {
            "$ref": "#/components/responses/Failure"
          },
          "409": {
            "description": "the batch is not in doubt (resolved otherwise, or never in doubt), it cannot go on, or the first request with this Idempotency-Key still runs (?conflict=reject)",
            "content": {
              "application/problem+json": {
                "schema": {
                  "$ref": "#/components/schemas/Problem"
                }
              }
            }
          },
          "503": {
            "description": "the journal cannot record it",
            "content": {
              "application/problem+json": {
                "schema": {
                  "$ref": "#/components/schemas/Problem"
                }
              }
            },
            "headers": {
              "Retry-After": {
                "$ref": "#/components/headers/RetryAfter"
              }
            }
          },
          "422": {
            "description": "the Idempotency-Key was used with another body",
            "content": {
              "application/problem+json": {
                "schema": {
                  "$ref": "#/components/schemas/Problem"
                }
              }
            }
          }
        },
        "operationId": "ResolveBatch",
        "tags": [
          "Batches"
        ]
      }
    },
    "/v1/journal": {
      "get": {
        "summary": "Journal entries (one per call step), newest last",
        "description": "A value of from or to that is not a date or time, or a to not after from, is 400 naming it.",
        "parameters": [
          {
            "name": "register",
            "in": "query",
            "required": false,
            "schema": {
              "type": "string"
            }
          },
          {
            "name": "since",
            "in": "query",
            "required": false,
            "schema": {
              "type": "integer",
              "minimum": 0
            },
            "description": "entries after this seq"
          },
          {
            "name": "limit",
            "in": "query",
            "required": false,
            "schema": {
              "type": "integer",
              "minimum": 1,
              "maximum": 10000,
              "default": 100
            }
          },
          {
            "name": "from",
            "in": "query",
            "required": false,
            "schema": {
              "type": "string"
            },
            "example": "2026-12-18",
            "description": "the steps of the batches accepted from this day (YYYY-MM-DD, UTC) or time (ISO 8601 with Z or an offset) on"
          },
          {
            "name": "to",
            "in": "query",
            "required": false,
            "schema": {
              "type": "string"
            },
            "example": "2026-12-18",
            "description": "up to the end of this day (YYYY-MM-DD, UTC, included) or to this time (ISO 8601 with Z or an offset, not included)"
          }
        ],
        "responses": {
          "200": {
            "description": "the entries, oldest first",
            "content": {
              "application/json": {
                "schema": {
                  "type": "array",
                  "items": {
                    "$ref": "#/components/schemas/Entry"
                  }
                }
              }
            }
          },
          "400": {
            "$ref": "#/components/responses/Failure"
          }
        },
        "operationId": "ListJournal",
        "tags": [
          "Service"
        ]
      }
    },
    "/v1/profile": {
      "get": {
        "summary": "The register profile the service loaded",
        "description": "The file's JSON as it was written: what the register's calls, parameters, answer fields and status flags mean, and its actions.",
        "responses": {
          "200": {
            "description": "the profile",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/Profile"
                }
              }
            }
          },
          "404": {
            "description": "ecrlinkd runs without a profile (/problems/no-profile)",
            "content": {
              "application/problem+json": {
                "schema": {
                  "$ref": "#/components/schemas/Problem"
                }
              }
            }
          }
        },
        "operationId": "GetProfile",
        "tags": [
          "Service"
        ]
      }
    },
    "/v1/service": {
      "get": {
        "summary": "The service's own facts",
        "responses": {
          "200": {
            "description": "version, start, address, journal, origins, hosts, token and profile",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/ServiceFacts"
                }
              }
            }
          }
        },
        "operationId": "ServiceFacts",
        "tags": [
          "Service"
        ]
      }
    },
    "/v1/journal/export": {
      "get": {
        "summary": "The journal export of a period, as a download",
        "description": "The rows of ecrlinkd journal export, one per call step of the batches accepted in the period: seq, accepted, started, ended, register, batch, kind, index, call, args, state, outcome, attempts, flags, fields, resolved; with a register profile also label (after call) and labelled (after fields). A missing or malformed from or to, a to not after from, or another format is 400 naming it.",
        "parameters": [
          {
            "name": "from",
            "in": "query",
            "required": true,
            "schema": {
              "type": "string"
            },
            "example": "2026-12-18",
            "description": "the steps of the batches accepted from this day (YYYY-MM-DD, UTC) or time (ISO 8601 with Z or an offset) on"
          },
          {
            "name": "to",
            "in": "query",
            "required": true,
            "schema": {
              "type": "string"
            },
            "example": "2026-12-18",
            "description": "up to the end of this day (YYYY-MM-DD, UTC, included) or to this time (ISO 8601 with Z or an offset, not included)"
          },
          {
            "name": "format",
            "in": "query",
            "required": false,
            "schema": {
              "type": "string",
              "enum": [
                "jsonl",
                "csv"
              ],
              "default": "jsonl"
            },
            "description": "JSON Lines, or CSV (RFC 4180, a header line, CRLF line ends)"
          }
        ],
        "responses": {
          "200": {
            "description": "the rows, oldest batch first",
            "headers": {
              "Content-Disposition": {
                "description": "attachment; filename=\"ecrlinkd-journal-FROM-to-TO.csv\" (or .jsonl)",
                "schema": {
                  "type": "string"
                }
              }
            },
            "content": {
              "application/jsonl": {
                "schema": {
                  "type": "string"
                }
              },
              "text/csv": {
                "schema": {
                  "type": "string"
                }
              }
            }
          },
          "400": {
            "$ref": "#/components/responses/Failure"
          },
          "503": {
            "$ref": "#/components/responses/Unavailable"
          }
        },
        "operationId": "ExportJournal",
        "tags": [
          "Service"
        ]
      }
    },
    "/v1/events": {
      "get": {
        "summary": "Server-Sent Events",
        "description": "Named by their type (event: register|call|batch), one JSON object per event ({\"type\": ..., ...}); ids grow across restarts. With the last id seen, the held events after it are replayed, or one event: reset says to reload the state.",
        "parameters": [
          {
            "name": "Last-Event-ID",
            "in": "header",
            "required": false,
            "schema": {
              "type": "string"
            },
            "description": "the last id seen; an id whose events are not all held, or one that is not a number, gives a reset"
          },
          {
            "name": "last_event_id",
            "in": "query",
            "required": false,
            "schema": {
              "type": "string"
            },
            "description": "the same for clients that cannot set headers; the header wins"
          }
        ],
        "responses": {
          "503": {
            "description": "32 event streams are open already; try again after Retry-After seconds",
            "headers": {
              "Retry-After": {
                "$ref": "#/components/headers/RetryAfter"
              }
            },
            "content": {
              "application/problem+json": {
                "schema": {
                  "$ref": "#/components/schemas/Problem"
                }
              }
            }
          },
          "200": {
            "description": "the stream",
            "content": {
              "text/event-stream": {
                "schema": {
                  "type": "string"
                }
              }
            }
          }
        },
        "operationId": "Events",
        "tags": [
          "Service"
        ]
      }
    }
  },
  "tags": [
    {
      "name": "Service",
      "description": "The registers, the journal, the events, health and metrics."
    },
    {
      "name": "Batches",
      "description": "Series of calls run in order as one unit, and their resolution when in doubt."
    }
  ]
})json";

constexpr const char* CallPattern = "/v1/registers/{id}/calls/{name}";

// The calls' tags by code range.
struct CallGroup {
    std::int32_t Low, High;
    const char* Tag;
    const char* Description;
};
constexpr CallGroup CallGroups[] = {
    {0x20, 0x3F, "Programming", "Clock, header and footer, articles, register parameters, payments, operators, departments."},
    {0x40, 0x5F, "Fiscal data", "Fiscalisation, the register's numbers, taxes and the protocol."},
    {0x60, 0x7F, "Receipts", "Fiscal, non-fiscal and service receipts, sales and discounts."},
    {0x80, 0x9F, "Device", "Device information, display, sound, drawer, printer."},
    {0xA0, 0xAF, "Reports", "Day closure, period and article reports, copies."},
    {0xB0, 0xBF, "Banknote acceptor", "The banknote acceptor."},
    {0xC0, 0xFF, "Day totals and network", "Day totals, modem and network parameters, restart."},
};

std::string TagOf(std::int32_t code) {
    for (const CallGroup& g : CallGroups) {
        if (code >= g.Low && code <= g.High) return g.Tag;
    }
    return "Other calls";
}

std::string Ref(const std::string& schema) { return "#/components/schemas/" + schema; }

std::string Hex(std::int32_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(code));
    return text;
}

// The characters a text may hold: those of Windows-1251 from U+0020 on, but ';'.
std::string TextPattern() {
    std::string klass;
    auto add = [&klass](std::uint32_t from, std::uint32_t to) {
        char part[32];
        if (from == to) std::snprintf(part, sizeof part, "\\u%04X", from);
        else std::snprintf(part, sizeof part, "\\u%04X-\\u%04X", from, to);
        klass += part;
    };
    std::vector<std::uint32_t> points;
    for (int byte = 0x20; byte <= 0xFF; ++byte) {
        if (byte == ';') continue;
        const std::string one(1, static_cast<char>(byte));
        const std::string utf8 = ecrtools::Cp1251ToUtf8(one);
        if (ecrtools::Utf8ToCp1251(utf8) != one) continue;  // a byte the code page leaves undefined
        // The code point of the one UTF-8 character.
        const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
        std::uint32_t cp = s[0];
        if (utf8.size() == 2) cp = ((s[0] & 0x1Fu) << 6) | (s[1] & 0x3Fu);
        if (utf8.size() == 3) cp = ((s[0] & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
        points.push_back(cp);
    }
    std::sort(points.begin(), points.end());
    for (std::size_t i = 0; i < points.size();) {
        std::size_t j = i;
        while (j + 1 < points.size() && points[j + 1] == points[j] + 1) ++j;
        add(points[i], points[j]);
        i = j + 1;
    }
    return "^[" + klass + "]*$";
}

json KindSchemas() {
    return {
        {"Text",
         {{"type", "string"},
          {"pattern", TextPattern()},
          {"description",
           "A text (UTF-8 here, Windows-1251 on the line): no character below U+0020, no ';', and only characters "
           "that have a Windows-1251 form. The call's command data as a whole holds at most 219 bytes."}}},
        {"Integer",
         {{"type", "integer"}, {"format", "int32"}, {"minimum", INT32_MIN}, {"maximum", INT32_MAX},
          {"description", "A 32-bit integer, written without a fraction."}}},
        {"Amount", {{"type", "number"}, {"description", "An amount: a finite number."}}},
    };
}

const char* KindSchema(const std::string& kind) {
    return kind == "text" ? "Text" : kind == "integer" ? "Integer" : "Amount";
}

json ExampleOf(const std::string& kind, std::size_t index) {
    if (kind == "text") return index == 0 ? "1" : "Text";
    if (kind == "integer") return 1;
    return 2.5;
}

// A call's arguments: by name or in the declared order.
json ArgsSchema(const json& call) {
    json properties = json::object(), order = json::array(), names = json::array();
    const json& parameters = call["parameters"];
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const std::string name = parameters[i]["name"], kind = parameters[i]["kind"];
        properties[name] = {{"$ref", Ref(KindSchema(kind))}};
        order.push_back({{"$ref", Ref(KindSchema(kind))}, {"title", name}});
        names.push_back(name);
    }
    const std::string list = parameters.empty() ? "none" : [&] {
        std::string text;
        for (const json& n : names) text += (text.empty() ? "" : ", ") + n.get<std::string>();
        return text;
    }();
    return {{"description", "By name or in the declared order (" + list + ")."},
            {"oneOf",
             {{{"type", "object"}, {"properties", properties}, {"required", names}, {"additionalProperties", false}},
              {{"type", "array"}, {"prefixItems", order}, {"minItems", names.size()}, {"maxItems", names.size()},
               {"items", false}}}}};
}

// The request of a single call, and the same call as a step of a batch.
json CallBody(const json& call) {
    const std::string name = call["name"];
    json body = {{"type", "object"},
                 {"properties", {{"args", {{"$ref", Ref(name + "Args")}}}}},
                 {"additionalProperties", false}};
    if (!call["parameters"].empty()) body["required"] = {"args"};
    return body;
}

json BatchStep(const json& call) {
    const std::string name = call["name"];
    json step = {{"type", "object"},
                 {"properties", {{"name", {{"const", name}}}, {"args", {{"$ref", Ref(name + "Args")}}}}},
                 {"required", {"name"}},
                 {"additionalProperties", false}};
    if (!call["parameters"].empty()) step["required"].push_back("args");
    return step;
}

// What the profile says of a call, for its description: the label and description, what
// it does to the register, and its parameters' labels.
std::string ProfileWords(const ordered_json& meaning) {
    std::string text = EnglishOrFirst(meaning["label"]);
    if (meaning.contains("description")) text += ": " + EnglishOrFirst(meaning["description"]);
    const bool reads = meaning.contains("reads") && meaning["reads"] == true;
    text += reads ? "\n\nIt only reads: it changes nothing on the register." : "\n\nIt may change the register.";
    if (meaning.contains("confirm")) text += " Dangerous: " + EnglishOrFirst(meaning["confirm"]);
    if (!meaning.contains("params")) return text;
    std::string parameters;
    for (const auto& [name, p] : meaning["params"].items()) {
        parameters += (parameters.empty() ? "" : ", ") + name + " " + EnglishOrFirst(p["label"]);
        if (p.contains("unit")) parameters += " (" + EnglishOrFirst(p["unit"]) + ")";
    }
    return text + "\n\nParameters: " + parameters + ".";
}

// The profile's entry for the call, if it names it.
const ordered_json* MeaningOf(const Profile* profile, const std::string& name) {
    if (!profile || !profile->Document.contains("calls") || !profile->Document["calls"].contains(name)) return nullptr;
    return &profile->Document["calls"][name];
}

json CallOperation(const json& pattern, const json& call, const ordered_json* meaning) {
    const std::string name = call["name"], description = call["description"];
    json op = pattern;
    op["operationId"] = name;
    op["tags"] = {TagOf(call["code"])};
    op["summary"] = name + " (" + Hex(call["code"]) + ")";
    op["description"] = description.empty() ? name : description;
    if (meaning) {
        op["summary"] = op["summary"].get<std::string>() + ": " + EnglishOrFirst((*meaning)["label"]);
        op["description"] = ProfileWords(*meaning) + "\n\nThe library: " + op["description"].get<std::string>();
    }
    json named = json::object(), ordered = json::array();
    for (std::size_t i = 0; i < call["parameters"].size(); ++i) {
        const json& p = call["parameters"][i];
        named[p["name"].get<std::string>()] = ExampleOf(p["kind"], i);
        ordered.push_back(ExampleOf(p["kind"], i));
    }
    const json examples = {{"named", {{"summary", "by name"}, {"value", {{"args", named}}}}},
                           {"ordered", {{"summary", "in the declared order"}, {"value", {{"args", ordered}}}}}};
    op["requestBody"] = {{"required", !call["parameters"].empty()},
                         {"content", {{"application/json", {{"schema", {{"$ref", Ref(name + "Body")}}}, {"examples", examples}}}}}};
    return op;
}

template <typename E, typename Name>
json Words(E first, E last, Name name) {
    json words = json::array();
    for (int e = static_cast<int>(first); e <= static_cast<int>(last); ++e) words.push_back(std::string(name(static_cast<E>(e))));
    return words;
}

json TableSchemas() {
    json types = json::array();
    std::string list;
    for (const ProblemType& t : ProblemTypes) {
        types.push_back(std::string("/problems/") + t.Name);
        list += std::string("\n- /problems/") + t.Name + " (" + std::to_string(t.Status) + "): " + t.Title;
    }
    types.push_back("about:blank");
    const auto step = [](StepState s) { return StateName(s); };
    return {
        {"ProblemType",
         {{"type", "string"},
          {"enum", types},
          {"description", "The kind of problem; about:blank for a status the HTTP library answers by itself." + list}}},
        {"StepState", {{"type", "string"}, {"enum", Words(StepState::Pending, StepState::Ran, step)}}},
        {"StepEnd",
         {{"type", "string"},
          {"enum", Words(StepState::Answered, StepState::Ran, step)},
          {"description",
           "The step's end. failed only when the register cannot have run it (every attempt NAKed, or nothing "
           "written); in-doubt when it may have run (no or damaged answers after the repeats, the line or the worker "
           "lost). ran and skipped come from a resolution."}}},
        {"BatchState",
         {{"type", "string"},
          {"enum", Words(BatchState::Queued, BatchState::InDoubt, [](BatchState s) { return StateName(s); })}}},
        {"Outcome",
         {{"type", "string"},
          {"enum", Words(AttemptOutcome::Answered, AttemptOutcome::LibraryRefused, OutcomeName)},
          {"description", "how an attempt ended"}}},
    };
}

// What the gate answers before any route, on every operation.
void AddGateAnswers(json& op, bool post) {
    const bool open = op.contains("security") && op["security"] == json::array({json::object()});
    json& responses = op["responses"];
    const auto add = [&responses](const char* status, const char* response) {
        responses[status] = {{"$ref", std::string("#/components/responses/") + response}};
    };
    if (!open) add("401", "Unauthorized");
    add("403", "ForeignOrigin");
    add("405", "MethodNotAllowed");
    add("421", "ForeignHost");
    add("431", "HeadersTooLarge");
    if (post) {
        add("413", "BodyTooLarge");
        add("415", "NotJson");
    }
    json sorted = json::object();
    for (const auto& [status, response] : responses.items()) sorted[status] = response;
    responses = sorted;
}


// YAML out of JSON: a node whose one-line form is short stays on one line in JSON's flow
// form (which YAML reads as it is), others go in block form, two spaces a level.
constexpr std::size_t OneLine = 100;

std::string Flow(const json& v) {
    if (v.is_object()) {
        std::string out;
        for (const auto& [key, value] : v.items()) out += (out.empty() ? "" : ", ") + json(key).dump() + ": " + Flow(value);
        return "{" + out + "}";
    }
    if (v.is_array()) {
        std::string out;
        for (const json& item : v) out += (out.empty() ? "" : ", ") + Flow(item);
        return "[" + out + "]";
    }
    return v.dump();
}

// A key plain where YAML cannot take it for anything but a text.
std::string Key(const std::string& key) {
    static const char* const words[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null"};
    const bool plain = !key.empty() && (std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '$') &&
                       std::all_of(key.begin(), key.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '$';
                       });
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    const bool word = std::find(std::begin(words), std::end(words), lower) != std::end(words);
    return plain && !word ? key : json(key).dump();
}

void Block(std::string& out, const json& v, int depth);

void Value(std::string& out, const json& v, int depth) {
    const std::string flow = Flow(v);
    if (!v.is_structured() || v.empty() || flow.size() <= OneLine) {
        out += " " + flow + "\n";
        return;
    }
    out += "\n";
    Block(out, v, depth);
}

void Block(std::string& out, const json& v, int depth) {
    const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
    if (v.is_object()) {
        for (const auto& [key, value] : v.items()) {
            out += pad + Key(key) + ":";
            Value(out, value, depth + 1);
        }
        return;
    }
    for (const json& item : v) {
        out += pad + "-";
        Value(out, item, depth + 1);
    }
}

std::string Yaml(const json& doc) {
    std::string out;
    // The usual order at the top; each level below in the order of its keys.
    for (const char* key : {"openapi", "info", "servers", "security", "tags", "paths", "components"}) {
        if (!doc.contains(key)) continue;
        out += std::string(key) + ":";
        Value(out, doc[key], 1);
    }
    return out;
}

}  // namespace

std::string OpenApiDocument(const Profile* profile) {
    json doc = json::parse(Written);
    json& schemas = doc["components"]["schemas"];
    schemas.update(KindSchemas());
    schemas.update(TableSchemas());

    const json pattern = doc["paths"][CallPattern]["post"];
    doc["paths"].erase(CallPattern);
    json steps = json::array(), mapping = json::object();
    std::vector<std::string> tags;
    for (const json& call : Catalogue()) {
        const std::string name = call["name"];
        schemas[name + "Args"] = ArgsSchema(call);
        schemas[name + "Body"] = CallBody(call);
        schemas[name + "Call"] = BatchStep(call);
        steps.push_back({{"$ref", Ref(name + "Call")}});
        mapping[name] = Ref(name + "Call");
        doc["paths"]["/v1/registers/{id}/calls/" + name]["post"] = CallOperation(pattern, call, MeaningOf(profile, name));
        const std::string tag = TagOf(call["code"]);
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    }
    schemas["BatchCall"] = {{"description", "One call of the batch, by its name."},
                            {"oneOf", steps},
                            {"discriminator", {{"propertyName", "name"}, {"mapping", mapping}}}};
    for (const CallGroup& g : CallGroups) {
        if (std::find(tags.begin(), tags.end(), g.Tag) != tags.end())
            doc["tags"].push_back({{"name", g.Tag}, {"description", std::string("Calls ") + Hex(g.Low) + " to " + Hex(g.High) + ": " + g.Description}});
    }
    for (auto& [path, item] : doc["paths"].items()) {
        for (auto& [method, op] : item.items()) AddGateAnswers(op, method == "post");
    }
    return "# The OpenAPI document of ecrlinkd, made by `ecrlinkd openapi` from the service's own call\n"
           "# and problem tables (tools/ecrlinkd/openapi.cpp): do not edit; regenerate with `make openapi`.\n" +
           Yaml(doc);
}

}  // namespace ecrlinkd
