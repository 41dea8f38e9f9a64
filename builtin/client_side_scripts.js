// Shared by the administrator and user pages. The words come from the page
// head's data attributes, so they are in the session's language.

function page_words() {
    var head = document.querySelector('header.top');
    return head ? head.dataset : {};
}

// The lists' delete and copy buttons ask first.
function confirm_delete() { return confirm(page_words().confirmDelete); }
function confirm_copy() { return confirm(page_words().confirmCopy); }
// A button that asks first carries its question.
function ask(e) { return confirm(e.dataset.ask); }
// A delete whose row is chosen in the form's list asks what the chosen
// entry says it takes with it.
function ask_chosen(e) {
    var choice = e.form.querySelector("select");
    var option = choice && choice.options[choice.selectedIndex];
    return option ? confirm(option.dataset.ask) : false;
}

// The lists the server builds leave their icons and the fields of their rows
// unnamed: an icon gets the word for what its link or button does, a field the head
// of its column and the first text of its row.
document.addEventListener('DOMContentLoaded', function () {
    var words = page_words();
    var icons = {'delete.gif': words.delete, 'edit.gif': words.edit, 'copy.gif': words.copy,
        'call.png': words.call, 'record.gif': words.download, 'speaker.gif': words.listen};
    document.querySelectorAll('a img:not([alt]), button img:not([alt])').forEach(function (img) {
        var word = icons[(img.getAttribute('src') || '').split('/').pop()];
        if (word)
            img.alt = word;
    });
    document.querySelectorAll('table input:not([type=hidden]), table select, table textarea').forEach(function (field) {
        if ((field.labels && field.labels.length) || field.hasAttribute('aria-label') ||
            field.hasAttribute('aria-labelledby'))
            return;
        var cell = field.closest('td, th'), row = field.closest('tr'), table = field.closest('table');
        var heads = table.tHead ? table.tHead.rows[0] : null;
        var name = [];
        if (heads && cell && heads.cells[cell.cellIndex])
            name.push(heads.cells[cell.cellIndex].textContent.trim());
        for (var i = 0; row && i < row.cells.length; i++) {
            var text = row.cells[i].textContent.trim();
            if (row.cells[i] !== cell && text) {
                name.push(text);
                break;
            }
        }
        field.setAttribute('aria-label', name.join(' '));
    });
});

// Forms that take a new password twice: the browser refuses a pair of
// entries that differ before it is sent (the exchange keeps the old
// password for such a pair all the same). The entry again names the first
// by data-pair; the form carries the text in data-mismatch.
function bindPasswordPairs() {
    document.querySelectorAll("form").forEach(function (form) {
        var again = form.querySelectorAll("[data-pair]");
        if (!again.length)
            return;
        var check = function () {
            for (var i = 0; i < again.length; i++) {
                var first = document.getElementById(again[i].getAttribute("data-pair"));
                again[i].setCustomValidity(first.value === again[i].value ? "" : form.getAttribute("data-mismatch"));
            }
        };
        form.addEventListener("input", check);
        form.addEventListener("submit", function (e) {
            check();
            if (!form.checkValidity()) {
                e.preventDefault();
                form.reportValidity();
            }
        });
    });
}
if (document.readyState === "loading")
    document.addEventListener("DOMContentLoaded", bindPasswordPairs);
else
    bindPasswordPairs();
