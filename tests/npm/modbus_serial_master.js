// modbus-serial as the master of one device that dials this script: it listens on 127.0.0.1,
// says "listening PORT", takes the device's login, and then makes its calls over the link with
// RTU framing, printing one JSON line of what each returned (or the error it gave). The link is
// its plain socket: modbus-serial's buffered TCP port refuses requests under 6 bytes, FC 17's.
"use strict";
const net = require("net");
const ModbusRTU = require("modbus-serial");

async function calls(client) {
  const results = {};
  const take = async (name, call) => {
    try {
      results[name] = await call();
    } catch (error) {
      results[name] = { error: String(error.message || error), code: error.modbusCode };
    }
  };
  client.setID(1);
  client.setTimeout(2000);
  await take("server_id", async () => {
    // Its promise form hands writeFC17 its callback after two arguments that FC 17 does not use.
    const r = await client.reportServerID(0, 0);
    return { serverId: r.serverId, running: r.running, additional: r.additionalData.toString() };
  });
  await take("basic", () => client.readDeviceIdentification(1, 0));
  await take("extended", () => client.readDeviceIdentification(3, 0));
  await take("individual", () => client.readDeviceIdentification(4, 0x80));
  await take("missing", () => client.readDeviceIdentification(4, 0x04));
  await take("mask", async () => {
    await client.maskWriteRegister(0, 0x00F0, 0x0102);
    return (await client.readHoldingRegisters(0, 1)).data;
  });
  // FC 23 has no promise form: its callback one writes 0x0042 to register 0 and reads it back.
  await take("read_write", () => new Promise((resolve, reject) => {
    client.writeFC23(1, 0, 1, 0, 1, [0x0042], (error, r) => (error ? reject(error) : resolve(r)));
  }));
  return results;
}

const server = net.createServer((socket) => {
  server.close();
  let login = "";
  const onLogin = (data) => {
    login += data.toString("latin1");
    // The login is one text between two stars.
    if ((login.match(/\*/g) || []).length < 2) return;
    socket.removeListener("data", onLogin);
    const client = new ModbusRTU();
    client.connectRTUSocket(socket).then(async () => {
      const results = await calls(client);
      results.login = login;
      process.stdout.write(JSON.stringify(results) + "\n");
      socket.destroy();
    });
  };
  socket.on("data", onLogin);
});
server.listen(0, "127.0.0.1", () => {
  process.stdout.write("listening " + server.address().port + "\n");
});
// A device that never comes, or a call that hangs, ends the script all the same.
setTimeout(() => process.exit(3), 20000).unref();
