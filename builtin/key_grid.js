// The key grid of a button profile: a key number is a word without blanks
// around it, and each field is named by the head of its column.
function validate_name(field) {
    field.value = field.value.trim();
}
(function () {
    var heads = document.querySelectorAll("#keys thead th");
    document.querySelectorAll("#keys tbody tr").forEach(function (row) {
        row.querySelectorAll("input, select").forEach(function (field, i) {
            if (heads[i])
                field.setAttribute("aria-label", heads[i].textContent);
        });
    });
})();
