// The operator console: the whole state once ("start"), then one long poll
// after the other, each answered with what changed. Text from the exchange is
// only ever set as text, never as markup.
(function () {
    "use strict";
    var extensions = {}; // account -> {name, dnd, registered}
    var calls = {};      // leg Call-ID -> {from, to, state}
    var ended = {"": true, "idle": true, "terminated": true};

    function child(node, name) {
        for (var c = node.firstElementChild; c; c = c.nextElementSibling)
            if (c.tagName === name) return c;
        return null;
    }
    function text(node, name) {
        var c = child(node, name);
        return c ? c.textContent : "";
    }
    function children(node, name) {
        var out = [];
        if (!node) return out;
        for (var c = node.firstElementChild; c; c = c.nextElementSibling)
            if (c.tagName === name) out.push(c);
        return out;
    }

    function takeExtension(e) {
        var account = text(e, "account");
        if (!account) return;
        var name = (text(e, "firstName") + " " + text(e, "lastName")).trim();
        extensions[account] = {name: name, dnd: text(e, "doNotDisturb") === "true",
            registered: text(e, "registered") === "true"};
    }
    function takeCall(c) {
        var id = text(c, "id") || (text(c, "from") + ">" + text(c, "to"));
        var state = text(c, "state");
        if (ended[state]) delete calls[id];
        else calls[id] = {from: text(c, "from"), to: text(c, "to"), state: state};
    }

    // The state an extension shows: its call first, then DND, then whether
    // a phone is registered.
    function stateOf(account) {
        for (var id in calls)
            if (calls[id].from === account || calls[id].to === account)
                return "in call (" + calls[id].state + ")";
        var x = extensions[account];
        if (x.dnd) return "do not disturb";
        return x.registered ? "idle" : "not registered";
    }
    function cell(row, value, cls) {
        var td = document.createElement("td");
        td.textContent = value;
        if (cls) td.className = cls;
        row.appendChild(td);
    }
    function render() {
        var body = document.querySelector("#extensions tbody");
        body.textContent = "";
        Object.keys(extensions).sort().forEach(function (account) {
            var tr = document.createElement("tr");
            tr.setAttribute("data-account", account);
            cell(tr, account);
            cell(tr, extensions[account].name);
            cell(tr, stateOf(account), "state");
            body.appendChild(tr);
        });
        var list = document.querySelector("#calls tbody");
        list.textContent = "";
        Object.keys(calls).forEach(function (id) {
            var tr = document.createElement("tr");
            cell(tr, calls[id].from);
            cell(tr, calls[id].to);
            cell(tr, calls[id].state);
            list.appendChild(tr);
        });
    }

    function apply(doc) {
        var root = doc.documentElement;
        if (!root || root.tagName !== "resultSet") return false;
        if (text(root, "responseType") === "full") {
            extensions = {};
            calls = {};
            var me = child(root, "me");
            document.getElementById("me").textContent = me ? "Operator " + text(me, "account") : "";
            children(child(root, "extensions"), "extension").forEach(takeExtension);
            children(child(root, "Calls"), "Call").forEach(takeCall);
        } else {
            children(child(root, "Extensions"), "extension").forEach(takeExtension);
            children(child(root, "Calls"), "Call").forEach(takeCall);
        }
        render();
        return true;
    }

    function poll(token) {
        fetch("ajax.htm?action=waccalls&token=" + token, {credentials: "same-origin", cache: "no-store"})
            .then(function (r) {
                if (!r.ok) throw new Error(r.status);
                return r.text();
            })
            .then(function (t) {
                var ok = apply(new DOMParser().parseFromString(t, "text/xml"));
                poll(ok ? "next" : "start");
            })
            .catch(function () {
                // The exchange is away or refused: ask for everything again later.
                document.getElementById("me").textContent = "Reconnecting\u2026";
                setTimeout(function () { poll("start"); }, 5000);
            });
    }
    poll("start");
})();
