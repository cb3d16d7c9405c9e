"""Scenarios of the 3.0 master control (master_v3.py), as data.

README: how to add a scenario or a row
---------------------------------------
A scenario is a dict {"name": ..., "rows": [...]} in SCENARIOS below, optionally with
"agent": [extra mission-agent options]. Each scenario gets its own agent (serial
number = its name, so its topics uagv/v3/acme/<name>/... are its own) on the one
broker, started with --protocol 3.0 --edge-ms 50 --action-ms 20 (an --edge-ms or
--action-ms of "agent" in their place); the rows run in order and the first that
fails ends the scenario. A row is one of:

  {"publish": "order" | "instantActions", "message": {...}}
      sends the message (QoS 1) on the vehicle's topic; headerId (counted per topic),
      timestamp, version "3.0.0", manufacturer and serialNumber are filled in unless
      the message gives them. It is validated against the 3.0.0 schemas like every
      message the vehicle sends; with "invalid": true it must fail them instead (a
      message the vehicle has to refuse; left out of the record).
  {"expect": TOPIC, "within": SECONDS, "where": {PATH: WANT, ...}}
      some message on TOPIC (state, connection, factsheet, visualization) received
      since the last publish, signal or local row (or the start) satisfies every
      condition within SECONDS (default 5). With "none": true, none may within SECONDS.
  {"retained": TOPIC, "where": {...}}
      the message the broker keeps retained on TOPIC, as a client subscribing now
      sees it, satisfies the conditions.
  {"signal": "SIGKILL" | "SIGTERM", "exit": STATUS}
      signals the agent by its pid and waits for its exit (its status checked if given).
  {"exits": STATUS, "within": SECONDS}
      the agent exits by itself (a shutdown) with STATUS within SECONDS (default 5).
  {"local": COMMAND}
      the robot's own command on the agent's standard input (failNextDrive,
      emergencyStop, clearEmergency).
  {"wait": SECONDS}

PATH is dotted ("safetyState.eStop"); "list[3]" takes an element, "list[key=value]"
the first element whose key is value ("actionStates[actionId=p1].actionStatus").
WANT is a JSON value (equal), or one of {"len": WANT}, {"re": REGEX}, {"in": [...]},
{"absent": true}, {"present": true}, {"has": {PATH: WANT, ...}} (an element of the
list satisfies them), {"not": WANT}, {"eq": VALUE} (an object compared as it is).

Every message either way must validate against the 3.0.0 schemas and carry
version 3.0.0, the vehicle's manufacturer and serial and a millisecond timestamp;
master_v3.py checks that for every row, so a row states only what its rule adds.

A rule of the vehicle becomes a scenario: what the master control sends, then
what the vehicle must show. Run one with
  python3 tests/master/master_v3.py --agent build/tools/mission-agent \
      --schemas ../shared/vda5050/schemas/3.0.0 --only NAME
"""

MILLISECONDS = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$"


def node(node_id, seq, actions=(), **more):
    return dict({"nodeId": node_id, "sequenceId": seq, "released": True, "actions": list(actions)}, **more)


def edge(edge_id, seq, actions=(), **more):
    return dict({"edgeId": edge_id, "sequenceId": seq, "released": True, "actions": list(actions)}, **more)


def action(action_type, action_id, blocking="NONE", **more):
    return dict({"actionType": action_type, "actionId": action_id, "blockingType": blocking}, **more)


def order(order_id, nodes, edges, update=0, **more):
    return dict({"orderId": order_id, "orderUpdateId": update, "nodes": nodes, "edges": edges}, **more)


# A to C over B with the members 3.0 names its own: descriptors, maximumSpeed, a
# corridor by its 3.0 names, a HARD action at B and a NONE one on an edge.
TO_C = order(
    "o1",
    [node("A", 0, nodeDescriptor="start"),
     node("B", 2, [action("pick", "p1", "HARD", actionDescriptor="pick", retriable=False)]),
     node("C", 4)],
    [edge("AB", 1, edgeDescriptor="aisle", maximumSpeed=1.0, reachOrientationBeforeEntering=False,
          corridor={"leftWidth": 0.5, "rightWidth": 0.5, "corridorReferencePoint": "KINEMATIC_CENTER"}),
     edge("BC", 3, [action("beep", "e1")])],
    orderDescription="to C")


def action_status(action_id, status, list_name="actionStates"):
    return {"%s[actionId=%s].actionStatus" % (list_name, action_id): status}


SCENARIOS = [
    {
        "name": "online-state-factsheet",
        "rows": [
            {"expect": "connection", "where": {"connectionState": "ONLINE"}},
            {"retained": "connection", "where": {"connectionState": "ONLINE", "version": "3.0.0"}},
            {"expect": "state", "where": {
                "version": "3.0.0", "timestamp": {"re": MILLISECONDS}, "operatingMode": "AUTOMATIC",
                "instantActionStates": {"present": True}, "powerSupply": {"present": True},
                "batteryState": {"absent": True}, "agvPosition": {"absent": True}}},
            {"expect": "factsheet", "where": {"mobileRobotGeometry": {"present": True},
                                              "agvGeometry": {"absent": True},
                                              "physicalParameters.maximumSpeed": {"present": True},
                                              "typeSpecification.mobileRobotKinematics": {"present": True},
                                              "typeSpecification.supportedZones": {"len": 0}}},
            {"retained": "factsheet", "where": {
                "version": "3.0.0",
                "protocolFeatures.mobileRobotActions": {"has": {"actionType": "initializePosition"}},
                "protocolFeatures.mobileRobotActions[actionType=initPosition]": {"absent": True}}},
        ],
    },
    {
        # Edges of 300 ms: the state of the accepted order stays long enough to be seen
        # (the vehicle sends the state as it is when its publisher runs).
        "name": "order-to-its-end",
        "agent": ["--edge-ms", "300"],
        "rows": [
            {"expect": "connection", "where": {"connectionState": "ONLINE"}},
            {"publish": "order", "message": TO_C},
            {"expect": "state", "where": {"orderId": "o1", "nodeStates": {"len": 2}, "edgeStates": {"len": 2},
                                          "errors": {"len": 0}}},
            {"expect": "state", "within": 10, "where": dict(
                {"orderId": "o1", "orderUpdateId": 0, "lastNodeId": "C", "lastNodeSequenceId": 4,
                 "nodeStates": {"len": 0}, "edgeStates": {"len": 0}, "driving": False, "errors": {"len": 0}},
                **action_status("p1", "FINISHED"), **action_status("e1", "FINISHED"))},
        ],
    },
    {
        # A 3.0 rule not performed yet is refused at the door, naming the field, as
        # UNSUPPORTED_PARAMETER (CRITICAL).
        "name": "refused-unbuilt-rule",
        "rows": [
            {"expect": "connection", "where": {"connectionState": "ONLINE"}},
            {"publish": "order", "message": order(
                "o9", [node("A", 0), node("B", 2)],
                [edge("AB", 1, reachOrientationBeforeEntering=True)])},
            {"expect": "state", "where": {
                "orderId": {"not": "o9"}, "nodeStates": {"len": 0},
                "errors": {"has": {"errorType": "UNSUPPORTED_PARAMETER",
                                   "errorLevel": "CRITICAL",
                                   "errorReferences[referenceKey=orderId].referenceValue": "o9",
                                   "errorReferences[referenceKey=field].referenceValue":
                                       "edges[0].reachOrientationBeforeEntering"}}}},
        ],
    },
    {
        "name": "instant-actions",
        "rows": [
            {"expect": "connection", "where": {"connectionState": "ONLINE"}},
            {"publish": "instantActions", "message": {"actions": [action("stateRequest", "s1")]}},
            {"expect": "state", "where": action_status("s1", "FINISHED", "instantActionStates")},
            {"publish": "instantActions", "message": {"actions": [action("factsheetRequest", "f1")]}},
            {"expect": "factsheet", "where": {"mobileRobotGeometry": {"present": True}}},
            {"expect": "state", "where": action_status("f1", "FINISHED", "instantActionStates")},
            # 3.0 instant actions are NONE only: a HARD one is FAILED with its error.
            {"publish": "instantActions", "invalid": True,
             "message": {"actions": [action("startPause", "sp1", "HARD")]}},
            {"expect": "state", "where": dict(
                action_status("sp1", "FAILED", "instantActionStates"), paused=False,
                errors={"has": {"errorReferences": {"has": {"referenceKey": "actionId", "referenceValue": "sp1"}}}})},
            # Instant actions' states are apart from the order's in 3.0.
            {"expect": "state", "where": {"actionStates": {"len": 0}}},
        ],
    },
    {
        # cancelOrder while driving: the order's states go, its ids stay.
        "name": "cancel-while-driving",
        "agent": ["--edge-ms", "3000"],
        "rows": [
            {"expect": "connection", "where": {"connectionState": "ONLINE"}},
            {"publish": "order", "message": TO_C},
            {"expect": "state", "where": {"orderId": "o1", "driving": True}},
            {"publish": "instantActions", "message": {"actions": [action("cancelOrder", "c1")]}},
            {"expect": "state", "where": dict(
                {"orderId": "o1", "nodeStates": {"len": 0}, "edgeStates": {"len": 0}, "driving": False},
                **action_status("c1", "FINISHED", "instantActionStates"), **action_status("p1", "FAILED"))},
        ],
    },
    {
        # A drive that fails (the robot's own failNextDrive) keeps the order: its node
        # and edge states stay, NODE_UNREACHABLE is CRITICAL, the robot stands; a
        # cancelOrder then ends it.
        "name": "failed-drive-keeps-order",
        "agent": ["--edge-ms", "300"],
        "rows": [
            {"expect": "connection", "where": {"connectionState": "ONLINE"}},
            {"local": "failNextDrive"},
            {"publish": "order", "message": TO_C},
            {"expect": "state", "within": 10, "where": {
                "orderId": "o1", "driving": False, "nodeStates": {"len": {"not": 0}},
                "edgeStates": {"len": {"not": 0}},
                "errors": {"has": {"errorType": "NODE_UNREACHABLE", "errorLevel": "CRITICAL"}}}},
            {"publish": "instantActions", "message": {"actions": [action("cancelOrder", "c1")]}},
            {"expect": "state", "where": dict(
                {"orderId": "o1", "nodeStates": {"len": 0}, "edgeStates": {"len": 0}, "driving": False},
                **action_status("c1", "FINISHED", "instantActionStates"))},
        ],
    },
    {
        # The robot's own emergency stop (a local command): shown, and lifted.
        "name": "emergency-stop",
        "rows": [
            {"expect": "connection", "where": {"connectionState": "ONLINE"}},
            {"local": "emergencyStop"},
            {"expect": "state", "where": {"safetyState.activeEmergencyStop": {"not": "NONE"}}},
            {"local": "clearEmergency"},
            {"expect": "state", "where": {"safetyState.activeEmergencyStop": "NONE"}},
        ],
    },
    {
        # startHibernation on a running order: cleared, FINISHED, then HIBERNATING
        # retained and no state (one due every 500 ms otherwise); an order and other
        # instant actions go unanswered; stopHibernation: ONLINE and states again.
        "name": "hibernation",
        "agent": ["--edge-ms", "3000", "--state-interval-ms", "500"],
        "rows": [
            {"expect": "connection", "where": {"connectionState": "ONLINE"}},
            {"retained": "factsheet", "where": {"protocolFeatures.mobileRobotActions": {"has": {
                "actionType": "startHibernation", "actionScopes": ["INSTANT"]}}}},
            {"publish": "order", "message": TO_C},
            {"expect": "state", "where": {"orderId": "o1", "driving": True}},
            {"publish": "instantActions", "message": {"actions": [action("startHibernation", "h1")]}},
            {"expect": "state", "where": dict(
                {"orderId": "o1", "nodeStates": {"len": 0}, "edgeStates": {"len": 0}, "driving": False},
                **action_status("h1", "FINISHED", "instantActionStates"))},
            {"expect": "connection", "where": {"connectionState": "HIBERNATING"}},
            {"retained": "connection", "where": {"connectionState": "HIBERNATING"}},
            {"publish": "instantActions", "message": {"actions": [action("factsheetRequest", "f1")]}},
            {"expect": "state", "none": True, "within": 3},
            {"expect": "factsheet", "none": True, "within": 0.5},
            {"publish": "order", "message": order("o2", [node("A", 0), node("B", 2)], [edge("AB", 1)])},
            {"expect": "state", "none": True, "within": 2},
            {"expect": "connection", "none": True, "within": 0.5},
            {"retained": "connection", "where": {"connectionState": "HIBERNATING"}},
            {"publish": "instantActions", "message": {"actions": [action("stopHibernation", "s1")]}},
            {"expect": "connection", "where": {"connectionState": "ONLINE"}},
            {"expect": "state", "where": dict(
                {"orderId": "o1", "instantActionStates[actionId=f1]": {"absent": True}},
                **action_status("s1", "FINISHED", "instantActionStates"))},
            {"retained": "connection", "where": {"connectionState": "ONLINE"}},
        ],
    },
    {
        # shutdown is refused while an order runs; idle, it is FINISHED, the vehicle
        # says OFFLINE (retained) and the agent exits 0.
        "name": "shutdown",
        "agent": ["--edge-ms", "1000"],
        "rows": [
            {"expect": "connection", "where": {"connectionState": "ONLINE"}},
            {"publish": "order", "message": TO_C},
            {"expect": "state", "where": {"orderId": "o1", "driving": True}},
            {"publish": "instantActions", "message": {"actions": [action("shutdown", "x1")]}},
            {"expect": "state", "where": dict(
                {"nodeStates": {"len": 2},
                 "errors": {"has": {"errorReferences": {"has": {"referenceKey": "actionId",
                                                                 "referenceValue": "x1"}}}}},
                **action_status("x1", "FAILED", "instantActionStates"))},
            {"expect": "state", "within": 10, "where": {"lastNodeId": "C", "nodeStates": {"len": 0}}},
            {"publish": "instantActions", "message": {"actions": [action("shutdown", "x2")]}},
            {"expect": "state", "where": action_status("x2", "FINISHED", "instantActionStates")},
            {"expect": "connection", "where": {"connectionState": "OFFLINE"}},
            {"exits": 0},
            {"retained": "connection", "where": {"connectionState": "OFFLINE"}},
        ],
    },
    {
        "name": "will-connection-broken",
        "rows": [
            {"expect": "connection", "where": {"connectionState": "ONLINE"}},
            {"retained": "connection", "where": {"connectionState": "ONLINE"}},
            {"signal": "SIGKILL"},
            {"expect": "connection", "where": {"connectionState": "CONNECTION_BROKEN"}},
            {"retained": "connection", "where": {"connectionState": "CONNECTION_BROKEN",
                                                 "timestamp": {"re": MILLISECONDS}}},
        ],
    },
    {
        "name": "offline-on-sigterm",
        "rows": [
            {"expect": "connection", "where": {"connectionState": "ONLINE"}},
            {"signal": "SIGTERM", "exit": 0},
            {"expect": "connection", "where": {"connectionState": "OFFLINE"}},
            {"retained": "connection", "where": {"connectionState": "OFFLINE"}},
        ],
    },
]
