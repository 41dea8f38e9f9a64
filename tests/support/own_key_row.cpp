// Makes, at build time, one `certificates` row holding a key and certificate
// as a first start makes them. The black-box fixture puts it into the fresh
// directories of tests that are not about the key: generating a 2048-bit key
// takes seconds under the thread sanitizer. The key is for tests only.

#include <map>
#include <vector>

#include "db/db.h"
#include "db/tables.h"
#include "security/certificates.h"
#include "security/rsa.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    rsa_keypair k;
    if (!k.generate(2048))
        return 1;
    str const name("tolmund-test");
    std::map<str, int> const columns {
        {certificate_private, 0}, {certificate_public, 1}, {certificate_subject, 2}, {certificate_type, 3}};
    std::vector<str> const cells {
        certificate::key_to_pem(k), certificate::make_self_signed(name, k), name, certificate::c_default};
    str const content = row_file_content(columns, cells, false);
    return !content.empty() && content.write_file(str(argv[1])) ? 0 : 1;
}
