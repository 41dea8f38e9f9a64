// The user portal's live part: the owner's state and the extensions he
// watches (pacusers, then the long poll paccalls), the queues and rooms he
// names, do-not-disturb, and instant messages. Every value from the server
// lands as text (textContent), never as markup.
(function () {
    "use strict";
    if (!document.getElementById("texts"))
        return; // a page of the portal without its live part
    var texts = document.getElementById("texts").dataset;
    // A request that changes something is posted with the page's form token.
    var ajax = function (query, change) {
        var options = {credentials: "same-origin", cache: "no-store"};
        if (change) {
            var token = document.querySelector("#post_action input[name=form_token]");
            options.method = "POST";
            options.headers = {"X-Form-Token": token ? token.value : ""};
        }
        return fetch("ajax.htm?" + query, options).then(function (r) {
            if (!r.ok)
                throw new Error(String(r.status));
            return r.text();
        });
    };
    var xml = function (text) { return new DOMParser().parseFromString(text, "text/xml"); };
    var child = function (node, name) {
        for (var c = node.firstElementChild; c; c = c.nextElementSibling)
            if (c.tagName === name)
                return c.textContent;
        return "";
    };
    var children = function (node, name) {
        var out = [];
        for (var c = node.firstElementChild; c; c = c.nextElementSibling)
            if (c.tagName === name)
                out.push(c);
        return out;
    };
    var set = function (id, text) {
        var e = document.getElementById(id);
        if (e)
            e.textContent = text;
    };
    var cell = function (row, text) {
        var td = document.createElement("td");
        td.textContent = text;
        row.appendChild(td);
    };
    var calls = function (person) {
        var list = [];
        var holder = children(person, "Calls");
        if (holder.length)
            children(holder[0], "Call").forEach(function (c) {
                list.push(child(c, "To") + " (" + child(c, "State") + ")");
            });
        return list.length ? list.join(", ") : texts.none;
    };
    var queues = function (person) {
        var list = [];
        var holder = children(person, "AS");
        if (holder.length)
            children(holder[0], "ACD").forEach(function (q) { list.push(child(q, "Q") + ": " + child(q, "S")); });
        return list.length ? list.join(", ") : texts.none;
    };
    var show = function (doc) {
        var root = doc.documentElement;
        var me = children(root, "Me");
        if (me.length) {
            var m = me[0];
            set("me_name", child(m, "F") + " " + child(m, "D"));
            set("me_dnd", child(m, "DND") === "true" ? texts.on : texts.off);
            set("me_vm", child(m, "VM"));
            set("me_reg", child(m, "R") === "1" ? texts.yes : texts.no);
            set("me_calls", calls(m));
            set("me_queues", queues(m));
        }
        var body = document.querySelector("#watched tbody");
        var names = document.getElementById("im_names");
        body.textContent = "";
        names.textContent = "";
        var watched = children(root, "Ex");
        watched.forEach(function (x) {
            var row = document.createElement("tr");
            cell(row, child(x, "Account"));
            cell(row, child(x, "F") + " " + child(x, "D"));
            var state = child(x, "R") === "1" ? texts.yes : texts.no;
            if (child(x, "DND") === "true")
                state += " / " + texts.on;
            cell(row, state);
            cell(row, calls(x));
            body.appendChild(row);
            var option = document.createElement("option");
            option.value = child(x, "Account");
            names.appendChild(option);
        });
        document.getElementById("watched_none").hidden = watched.length > 0;
    };
    var showLists = function () {
        ajax("action=pacqueue").then(function (text) {
            var body = document.querySelector("#queues tbody");
            body.textContent = "";
            children(xml(text).documentElement, "Acd").forEach(function (q) {
                var row = document.createElement("tr");
                cell(row, child(q, "N"));
                var waiting = children(q, "Waiting");
                cell(row, waiting.length ? children(waiting[0], "C").map(function (c) { return c.textContent; }).join(", ") : "");
                cell(row, children(q, "Agent").map(function (a) { return child(a, "A") + " (" + child(a, "S") + ")"; }).join(", "));
                body.appendChild(row);
            });
        }).catch(function () {});
        ajax("action=pacconf").then(function (text) {
            var body = document.querySelector("#conferences tbody");
            body.textContent = "";
            children(xml(text).documentElement, "Conf").forEach(function (c) {
                var row = document.createElement("tr");
                cell(row, child(c, "N"));
                cell(row, child(c, "D"));
                var list = children(c, "List");
                cell(row, list.length ? children(list[0], "P").map(function (p) { return p.textContent; }).join(", ") : "");
                body.appendChild(row);
            });
        }).catch(function () {});
    };
    var refresh = function () {
        return ajax("action=pacusers").then(function (text) { show(xml(text)); });
    };
    // The long poll: answered after a change or its time-out; an error
    // (the session gone, the server restarting) waits a little first.
    var poll = function () {
        ajax("action=paccalls").then(function (text) {
            if (text)
                show(xml(text));
            showLists();
            poll();
        }).catch(function () { setTimeout(poll, 5000); });
    };
    var waitIm = function () {
        ajax("action=wait_for_im").then(function (text) {
            var message = text ? child(xml(text).documentElement, "IM") : "";
            if (message) {
                var item = document.createElement("li");
                item.textContent = message;
                document.getElementById("im_list").prepend(item);
            }
            waitIm();
        }).catch(function () { setTimeout(waitIm, 5000); });
    };
    document.getElementById("dnd_toggle").addEventListener("click", function () {
        ajax("action=pacdnd", true).then(refresh).then(function () { set("dnd_status", ""); })
            .catch(function () { set("dnd_status", texts.failed); });
    });
    document.getElementById("im_form").addEventListener("submit", function (event) {
        event.preventDefault();
        var dest = document.getElementById("im_dest").value;
        var msg = document.getElementById("im_msg");
        ajax("action=sendim&im_dest=" + encodeURIComponent(dest) + "&im_msg=" + encodeURIComponent(msg.value), true)
            .then(function () { set("im_status", texts.sent); msg.value = ""; })
            .catch(function () { set("im_status", texts.unknown); });
    });
    refresh().catch(function () {});
    showLists();
    poll();
    waitIm();
})();
