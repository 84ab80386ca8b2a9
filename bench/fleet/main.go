// A small command-line server: flags by cobra, logs by logrus, settings in YAML, request IDs
// by uuid and a greeting in the client's language.
package main

import (
	"fmt"
	"net/http"
	"os"

	"github.com/google/uuid"
	"github.com/sirupsen/logrus"
	"github.com/spf13/cobra"
	"golang.org/x/text/cases"
	"golang.org/x/text/language"
	"golang.org/x/text/message"
	"gopkg.in/yaml.v3"
)

type settings struct {
	Listen   string `yaml:"listen"`
	Greeting string `yaml:"greeting"`
}

func main() {
	var file string
	root := &cobra.Command{
		Use:   "fleet",
		Short: "serves a greeting",
		RunE: func(cmd *cobra.Command, args []string) error {
			s := settings{Listen: "127.0.0.1:8080", Greeting: "hello"}
			if file != "" {
				data, err := os.ReadFile(file)
				if err != nil {
					return err
				}
				if err := yaml.Unmarshal(data, &s); err != nil {
					return err
				}
			}
			matcher := language.NewMatcher([]language.Tag{language.English, language.German, language.French})
			http.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
				tags, _, _ := language.ParseAcceptLanguage(r.Header.Get("Accept-Language"))
				tag, _, _ := matcher.Match(tags...)
				id := uuid.New()
				logrus.WithFields(logrus.Fields{"id": id.String(), "lang": tag.String()}).Info("request")
				message.NewPrinter(tag).Fprintf(w, "%s (%d)\n", cases.Title(tag).String(s.Greeting), len(tags))
			})
			logrus.Infof("listening on %s", s.Listen)
			return http.ListenAndServe(s.Listen, nil)
		},
	}
	root.Flags().StringVarP(&file, "config", "c", "", "settings file (YAML)")
	if err := root.Execute(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
