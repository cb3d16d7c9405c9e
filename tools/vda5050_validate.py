#!/usr/bin/env python3
"""Validate VDA 5050 messages against the standard's JSON schemas.

usage: vda5050_validate.py --schemas DIR [--own-version DIR] PATH...

DIR holds <topic>.schema files (for example ../shared/vda5050/schemas/2.0.0). Each PATH is
  - a directory: every *.json below it, the topic named by the file's parent directory
    (messages/order/x.json is an order), and every *.jsonl below it;
  - a <topic>/<name>.json file: one message;
  - a .jsonl file: one {"topic": ..., "payload": {...}} line per message, as mission-agent
    writes them on standard output; every line must be such a message.
--own-version DIR: a message whose "version" is not 2.0.0 is validated against
DIR/<its version>/<topic>.schema instead (a 2.1.0 message against the 2.1.0 schemas);
a version without a folder there fails.

The 3.0.0 schemas are used as published (no patch, no repair). Where a 2.1.0 schema
and the 2.1.0 text differ, the text applies; those schemas are
patched in memory as the text reads (listed in TEXT_OVER_SCHEMA, and on stderr):
  state  actionStates[].actionStatus   PAUSED is a status (the schema's list lacks it)
  order  nodePosition.allowedDeviationTheta  0 to pi (the schema allows -pi)
  order  edges[].orientationType       GLOBAL or TANGENTIAL (the schema lost the list)
  factsheet  envelopes3d[].description  a string (the schema says integer)

Prints each failure as "<file>[:<line>]: <topic>: <json path>: <problem>" and, at the
end, how many were validated against each schema folder, then the number of messages
validated (the last line). Exit 0 when all pass, 1 when any fails or cannot
be read, 2 on bad usage.
"""

import argparse
import json
import os
import re
import sys

try:
    from jsonschema import Draft202012Validator, FormatChecker
except ImportError:  # pragma: no cover
    sys.stderr.write("vda5050_validate.py: needs python3-jsonschema (apt-get install python3-jsonschema)\n")
    sys.exit(2)

TOPICS = ("order", "instantActions", "state", "connection", "factsheet", "visualization")


# The schema folders repair_array_enums applies to; any other (3.0.0) is used as published.
REPAIRED_VERSIONS = ("2.0.0", "2.1.0")


def repair_array_enums(node):
    """The published factsheet schemas (2.0.0, 2.1.0) put blockingTypes' "enum" on the
    array itself, which no array can match; the text says "array of enum". An "enum" of
    strings beside "type": "array" and no "items" is moved into "items"."""
    if isinstance(node, dict):
        enum = node.get("enum")
        if (node.get("type") == "array" and "items" not in node and isinstance(enum, list)
                and all(isinstance(e, str) for e in enum)):
            node["items"] = {"type": "string", "enum": node.pop("enum")}
        for value in node.values():
            repair_array_enums(value)
    elif isinstance(node, list):
        for value in node:
            repair_array_enums(value)
    return node


def _actionStatus(schema):
    status = schema["properties"]["actionStates"]["items"]["properties"]["actionStatus"]
    if "PAUSED" not in status["enum"]:
        status["enum"].insert(status["enum"].index("RUNNING") + 1, "PAUSED")


def _allowedDeviationTheta(schema):
    position = schema["properties"]["nodes"]["items"]["properties"]["nodePosition"]["properties"]
    position["allowedDeviationTheta"]["minimum"] = 0


def _orientationType(schema):
    schema["properties"]["edges"]["items"]["properties"]["orientationType"]["enum"] = ["GLOBAL", "TANGENTIAL"]


def _envelopeDescription(schema):
    envelopes = schema["properties"]["agvGeometry"]["properties"]["envelopes3d"]["items"]["properties"]
    envelopes["description"]["type"] = "string"


# (version, topic, what the text says, patch): applied to the loaded schema only.
TEXT_OVER_SCHEMA = (
    ("2.1.0", "state", "actionStatus includes PAUSED", _actionStatus),
    ("2.1.0", "order", "allowedDeviationTheta from 0 to pi", _allowedDeviationTheta),
    ("2.1.0", "order", "orientationType is GLOBAL or TANGENTIAL", _orientationType),
    ("2.1.0", "factsheet", "envelopes3d description is a string", _envelopeDescription),
)


def load_schema(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        schema = json.loads(text)
    except json.JSONDecodeError:
        # 2.0.0/state.schema as published has one trailing comma in a "required" list.
        schema = json.loads(re.sub(r",(\s*[\]}])", r"\1", text))
    version = os.path.basename(os.path.dirname(os.path.abspath(path)))
    topic = os.path.basename(path)[: -len(".schema")]
    for patch_version, patch_topic, what, patch in TEXT_OVER_SCHEMA:
        if (patch_version, patch_topic) == (version, topic):
            patch(schema)
            sys.stderr.write("vda5050_validate.py: %s/%s: the text applies: %s\n" % (version, topic, what))
    if version not in REPAIRED_VERSIONS:
        return schema
    return repair_array_enums(schema)


class Checker:
    def __init__(self, schema_dir, versions_dir):
        self.schema_dir = schema_dir
        self.versions_dir = versions_dir
        self.validators = {}
        self.count = 0
        self.by_schemas = {}
        self.failures = 0

    def validator(self, directory, topic):
        key = (directory, topic)
        if key not in self.validators:
            schema = load_schema(os.path.join(directory, topic + ".schema"))
            Draft202012Validator.check_schema(schema)
            self.validators[key] = Draft202012Validator(schema, format_checker=FormatChecker())
        return self.validators[key]

    def fail(self, where, topic, path, problem):
        self.failures += 1
        print("%s: %s: %s: %s" % (where, topic, path or "(root)", problem))

    def check(self, where, topic, message):
        self.count += 1
        if topic not in TOPICS:
            self.fail(where, topic, "", "unknown topic")
            return
        directories = [self.schema_dir]
        version = message.get("version") if isinstance(message, dict) else None
        if self.versions_dir and isinstance(version, str) and version != "2.0.0":
            own = os.path.join(self.versions_dir, version)
            if not os.path.isfile(os.path.join(own, topic + ".schema")):
                self.fail(where, topic, "version", "no schemas for version %r" % version)
                return
            directories = [own]
        for directory in directories:
            name = os.path.basename(os.path.normpath(directory))
            self.by_schemas[name] = self.by_schemas.get(name, 0) + 1
            for error in sorted(self.validator(directory, topic).iter_errors(message), key=lambda e: list(e.path)):
                path = "".join("[%d]" % p if isinstance(p, int) else ".%s" % p for p in error.path).lstrip(".")
                self.fail(where, topic, path, "%s (%s)" % (error.message, os.path.basename(directory)))

    def check_json_file(self, path):
        topic = os.path.basename(os.path.dirname(os.path.abspath(path)))
        try:
            with open(path, encoding="utf-8") as f:
                message = json.load(f)
        except (OSError, ValueError) as e:
            self.count += 1
            self.fail(path, topic, "", "cannot read: %s" % e)
            return
        self.check(path, topic, message)

    def check_jsonl_file(self, path):
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")
        except (OSError, ValueError) as e:
            self.count += 1
            self.fail(path, "?", "", "cannot read: %s" % e)
            return
        if lines and lines[-1] == "":
            lines.pop()
        for number, line in enumerate(lines, 1):
            where = "%s:%d" % (path, number)
            try:
                record = json.loads(line)
            except ValueError as e:
                self.count += 1
                self.fail(where, "?", "", "not a JSON line: %s" % e)
                continue
            if not isinstance(record, dict) or set(record) != {"topic", "payload"}:
                self.count += 1
                self.fail(where, "?", "", 'expected {"topic": ..., "payload": {...}}')
                continue
            self.check(where, record["topic"], record["payload"])

    def check_path(self, path):
        if os.path.isdir(path):
            for root, dirs, files in os.walk(path):
                dirs.sort()
                for name in sorted(files):
                    if name.endswith(".json"):
                        self.check_json_file(os.path.join(root, name))
                    elif name.endswith(".jsonl"):
                        self.check_jsonl_file(os.path.join(root, name))
        elif path.endswith(".jsonl"):
            self.check_jsonl_file(path)
        elif os.path.isfile(path):
            self.check_json_file(path)
        else:
            self.count += 1
            self.fail(path, "?", "", "no such file or directory")


def main():
    parser = argparse.ArgumentParser(description="Validate VDA 5050 messages against the standard's JSON schemas.")
    parser.add_argument("--schemas", required=True, help="directory of <topic>.schema files")
    parser.add_argument("--own-version", metavar="DIR",
                        help="directory of version folders; a message of another version is checked there instead")
    parser.add_argument("paths", nargs="+", help="directories, <topic>/<name>.json files or .jsonl files")
    args = parser.parse_args()
    if not os.path.isdir(args.schemas):
        parser.error("no schema directory %s" % args.schemas)
    checker = Checker(args.schemas, args.own_version)
    for path in args.paths:
        checker.check_path(path)
    if checker.by_schemas:
        print("against " + ", ".join("%s: %d" % (name, n) for name, n in sorted(checker.by_schemas.items())))
    print("validated %d messages, %d failed" % (checker.count, checker.failures))
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main())
