# A SOAP client of an integrator (zeep) drives the exchange's CSTA operations
# through their WSDL, from the management program's host: one line of output
# per step, "name=value", for the test to compare.
import sys

import requests
import zeep
from requests.adapters import HTTPAdapter

wsdl, url, source = sys.argv[1], sys.argv[2], sys.argv[3]


class FromHost(HTTPAdapter):
    def init_poolmanager(self, *args, **kwargs):
        kwargs['source_address'] = (source, 0)
        super().init_poolmanager(*args, **kwargs)


session = requests.Session()
session.mount('http://', FromHost())
client = zeep.Client(wsdl, transport=zeep.Transport(session=session, timeout=15, operation_timeout=15))
csta = client.create_service('{http://www.ecma-international.org/standards/ecma-323/csta/ed4}CstaBinding', url)


def fault_operation(call):
    try:
        call()
        return 'none'
    except zeep.exceptions.Fault as f:
        found = f.detail.find('.//{http://www.ecma-international.org/standards/ecma-323/csta/ed4}operation')
        return found.text if found is not None else 'no operation in ' + str(f)


csta.SetDoNotDisturb(device='42', doNotDisturbOn='true')
print('dnd=' + csta.GetDoNotDisturb(device='42@localhost'), flush=True)
csta.SetForwarding(device='42', forwardingType='forwardNoAns', activateForward='true', forwardDN='200', ringCount=5)
# zeep hands back the list of items itself: each wrapper holds one element.
items = csta.GetForwarding(device='42')
print('forwarding=' + ';'.join('%s,%s,%s,%s' % (i.forwardingType, i.forwardStatus, i.forwardDN, i.ringCount)
                               for i in items), flush=True)
print('unknown device=' + fault_operation(lambda: csta.GetDoNotDisturb(device='49')), flush=True)
print('unknown type=' + fault_operation(
    lambda: csta.SetForwarding(device='42', forwardingType='forwardDND', activateForward='true')), flush=True)
print('unknown call=' + fault_operation(lambda: csta.ClearCall(callToBeCleared='no-such-call')), flush=True)
# Off again, for the other cases.
csta.SetForwarding(device='42', forwardingType='forwardNoAns', activateForward='false')
csta.SetDoNotDisturb(device='42', doNotDisturbOn='false')
print('dnd=' + csta.GetDoNotDisturb(device='42'), flush=True)
