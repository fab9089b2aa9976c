// Checks Kubernetes objects against the API's own schema (the kubernetes-models package, which
// holds it, so no cluster is asked). Reads a JSON array of objects on standard input and prints a
// line for each: "ok KIND NAME" or "invalid KIND NAME: why". Exits 1 when any is invalid or of a
// kind the package does not know.
//   node validate.mjs FOLDER     FOLDER: where npm installed the package (its node_modules/)
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const models = join(process.argv[2], "node_modules", "kubernetes-models");

const objects = JSON.parse(readFileSync(0, "utf8"));
let failed = false;
for (const object of objects) {
  const { apiVersion, kind } = object;
  const name = `${kind} ${object.metadata?.name ?? "(no name)"}`;
  // "apps/v1" is the module apps/v1/KIND.mjs of the package, the core "v1" v1/KIND.mjs.
  try {
    const model = (await import(pathToFileURL(join(models, apiVersion, `${kind}.mjs`))))[kind];
    new model(object).validate();
    console.log(`ok ${name}`);
  } catch (error) {
    failed = true;
    console.log(`invalid ${name}: ${error.message.split("\n")[0]}`);
  }
}
process.exit(failed ? 1 : 0);
